#!/usr/bin/env bash
# The whole-program benchmark: Tavol against the reference flac on one corpus
# of real audio, in one session. Builds Release, installs what it needs (as
# root; otherwise it names the packages), prepares bench/corpus/ once, times
# every encoder RUNS times, checks every output with Debian's `flac -t`, and
# writes bench/results/table.md (also printed), runs.tsv (every measurement)
# and chart.png. A measurement, not a test: it fails only when something does
# not build, does not run or does not decode, never on a slow result.
#
#   bash bench/run.sh
#
# Environment (all optional):
#   RUNS=3          runs of every configuration; the table shows medians
#   THREADS=N       the many-thread count (default: nproc, at most 8)
#   LEVELS="0 5 8 11 12 99"  the Tavol levels (11: the one to set beside flac -8)
#   FLAC=flac       the flac to compare with, e.g. FLAC=../shared/peers/flac-1.5.0;
#                   one without -j gets single-thread rows only
#   MUSIC_TRACKS    drascula-music tracks of the 44.1 kHz class
#   HIGH_TRACKS     singularity-music tracks of the 48 kHz class
#   SPEECH_SECONDS  length of the speech file (fillets-ng-data-cs dialogue)
#   MULTI_TRACKS    three drascula-music tracks side by side: the 6-channel file
#   HIRES_FROM      corpus files made 24-bit with dither: the 24-bit class
#   PADDED_FROM     corpus files put in 24 bits with the low 8 bits zero
set -euo pipefail
export LC_ALL=C  # decimal points in every figure that time prints and awk reads

started=$(date +%s)
load_start=$(cut -d' ' -f1 /proc/loadavg)
caller_dir=$PWD
cd "$(dirname "$0")/.."
root=$PWD

RUNS=${RUNS:-3}
if [ -z "${THREADS:-}" ]; then
    THREADS=$(nproc)
    [ "$THREADS" -gt 8 ] && THREADS=8
fi
FLAC=${FLAC:-flac}
for v in RUNS THREADS; do
    [[ ${!v} =~ ^[1-9][0-9]{0,2}$ ]] || { echo "$v must be a positive number, not '${!v}'" >&2; exit 1; }
done
# A path given relative to where the command was started.
if [[ $FLAC == */* && $FLAC != /* ]]; then FLAC=$caller_dir/$FLAC; fi
LEVELS=${LEVELS:-"0 5 8 11 12 99"}
MUSIC_TRACKS=${MUSIC_TRACKS:-"track1 track2 track3 track4 track9"}
HIGH_TRACKS=${HIGH_TRACKS:-"Awakening"}
SPEECH_SECONDS=${SPEECH_SECONDS:-240}
MULTI_TRACKS=${MULTI_TRACKS:-"track10 track13 track22"}
HIRES_FROM=${HIRES_FROM:-"music/track1 high/Awakening"}
PADDED_FROM=${PADDED_FROM:-"high/Awakening"}

CORPUS=$root/bench/corpus
RESULTS=$root/bench/results
BUILD=$root/build/release
TAVOL=$BUILD/tavol
FLOOR=$BUILD/bench/serial_floor
MIX=$BUILD/bench/wav_mix
VERIFY=/usr/bin/flac  # Debian's flac decodes every output

# --- what it needs ---------------------------------------------------------
packages=(g++ cmake make libbenchmark-dev time gnuplot-nox flac vorbis-tools
    drascula-music singularity-music fillets-ng-data-cs)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "installing: ${missing[*]}" >&2
    . "$root/tools/apt_install.sh"
    apt_install "${missing[@]}" >/dev/null
fi
command -v "$FLAC" >/dev/null || { echo "no flac at $FLAC" >&2; exit 1; }

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
echo "building Release in $BUILD" >&2
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTAVOL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$jobs" --target tavol serial_floor wav_mix >/dev/null

# --- the corpus --------------------------------------------------------------
# Built once; built again when the recipe changes.
DRASCULA=/usr/share/scummvm/drascula/audio
SINGULARITY=/usr/share/games/singularity/music
FILLETS=/usr/share/games/fillets-ng/sound
recipe="music=$MUSIC_TRACKS high=$HIGH_TRACKS speech=$SPEECH_SECONDS multi=$MULTI_TRACKS"
recipe+=" hires=$HIRES_FROM padded=$PADDED_FROM"
if [ "$(cat "$CORPUS/recipe" 2>/dev/null)" != "$recipe" ]; then
    echo "preparing the corpus in $CORPUS" >&2
    rm -rf "$CORPUS"
    mkdir -p "$CORPUS"/{music,high,speech,multi,high24,padded24,scratch}
    for t in $MUSIC_TRACKS; do oggdec -Q -b 16 -o "$CORPUS/music/$t.wav" "$DRASCULA/$t.ogg"; done
    for t in $HIGH_TRACKS; do oggdec -Q -b 16 -o "$CORPUS/high/$t.wav" "$SINGULARITY/$t.ogg"; done
    # Speech: the game's recorded dialogue, clip after clip in level order,
    # until the file is long enough.
    clips=()
    frames=0
    while IFS= read -r clip; do
        wav=$CORPUS/scratch/${#clips[@]}.wav
        oggdec -Q -b 16 -o "$wav" "$clip"
        read -r ch rate n < <("$MIX" info "$wav")
        [ "$ch" = 1 ] && [ "$rate" = 22050 ] || continue
        clips+=("$wav")
        frames=$((frames + n))
        [ "$frames" -ge $((SPEECH_SECONDS * 22050)) ] && break
    done < <(find "$FILLETS" -path '*/cs/*.ogg' | LC_ALL=C sort)
    "$MIX" concat "$CORPUS/speech/dialogue.wav" "${clips[@]}"
    multi=()
    for t in $MULTI_TRACKS; do
        oggdec -Q -b 16 -o "$CORPUS/scratch/$t.wav" "$DRASCULA/$t.ogg"
        multi+=("$CORPUS/scratch/$t.wav")
    done
    "$MIX" interleave "$CORPUS/multi/six.wav" "${multi[@]}"
    # Music at 24 bits: with dither in the low 8 bits, as music made 24-bit
    # has them, and with the low 8 bits zero (16-bit audio in a 24-bit file,
    # whose size is to be set beside the 16-bit file's).
    for f in $HIRES_FROM; do
        "$MIX" widen "$CORPUS/high24/${f##*/}.wav" "$CORPUS/$f.wav" dither
    done
    for f in $PADDED_FROM; do "$MIX" widen "$CORPUS/padded24/${f##*/}.wav" "$CORPUS/$f.wav"; done
    rm -rf "$CORPUS/scratch"
    echo "$recipe" >"$CORPUS/recipe"
fi

classes=(music high speech multi high24 padded24)
declare -A class_label=(
    [music]="music, 44.1 kHz stereo"
    [high]="music, 48 kHz stereo"
    [speech]="speech, 22.05 kHz mono"
    [multi]="music, 44.1 kHz 6 channels"
    [high24]="music, 24-bit stereo"
    [padded24]="16-bit music in 24 bits"
)
files=()
file_class=()
mkdir -p "$RESULTS"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# class, label, file, WAV bytes, audio seconds
printf "class\tlabel\tfile\twav_bytes\tseconds\n" >"$tmp/corpus.tsv"
for c in "${classes[@]}"; do
    for f in "$CORPUS/$c"/*.wav; do
        files+=("$f")
        file_class+=("$c")
        read -r ch rate n < <("$MIX" info "$f")
        printf "%s\t%s\t%s\t%d\t%s\n" "$c" "${class_label[$c]}" "${f#"$CORPUS"/}" \
            "$(stat -c %s "$f")" "$(awk -v n="$n" -v r="$rate" 'BEGIN { printf "%.3f", n / r }')" \
            >>"$tmp/corpus.tsv"
    done
done

# --- the configurations ------------------------------------------------------
flac_version=$("$FLAC" --version 2>/dev/null | head -1)
flac_threads=0
"$FLAC" -s -f -j 2 --no-padding --no-seektable "$CORPUS/speech/dialogue.wav" -o "$tmp/probe.flac" \
    >/dev/null 2>&1 && flac_threads=1

# encoder, level as shown, level key (what the other encoder's row matches),
# threads, options
cfg=()
thread_counts=(1)
[ "$THREADS" != 1 ] && thread_counts+=("$THREADS")
for t in "${thread_counts[@]}"; do
    for l in $LEVELS; do cfg+=("tavol|-$l|$l|$t|-$l"); done
    [ "$t" != 1 ] && [ "$flac_threads" = 0 ] && continue
    for l in 0 5 8; do cfg+=("flac|-$l|$l|$t|-$l"); done
    cfg+=("flac|-8 -e -p|99|$t|-8 -e -p")
done
# Verifying while encoding: Tavol -V beside the same level without it.
for t in "${thread_counts[@]}"; do
    for l in 5 8; do cfg+=("tavol|-$l -V|v$l|$t|-$l -V"); done
done
# Decoding: every file as flac -8 wrote it, back to WAV.
for t in "${thread_counts[@]}"; do
    cfg+=("tavol|-d|d|$t|-d")
    [ "$t" != 1 ] && [ "$flac_threads" = 0 ] && continue
    cfg+=("flac|-d|d|$t|-d")
done
# The FLAC files the decoders read, made once by the flac under test.
mkdir -p "$tmp/flac"
for f in "${files[@]}"; do
    "$FLAC" -s -f -8 --no-padding --no-seektable "$f" -o "$tmp/flac/$(echo "${f#"$CORPUS"/}" | tr / _).flac"
done

# --- the runs ------------------------------------------------------------------
TIMEFORMAT='%3R %3U %3S'
printf "run\tconfig\tencoder\tlevel\tkey\tthreads\tclass\tfile\twall\tuser\tsys\trss_kb\tbytes\n" \
    >"$tmp/runs.tsv"
measure() {  # run, config index, encoder, level, key, threads, then the command (IN, OUT)
    local run=$1 index=$2 enc=$3 level=$4 key=$5 threads=$6
    shift 6
    local i
    for i in "${!files[@]}"; do
        local f=${files[$i]} out=$tmp/out.flac rc=0
        # A decoder reads the file's FLAC and writes a WAV.
        if [ "$level" = -d ]; then
            f=$tmp/flac/$(echo "${files[$i]#"$CORPUS"/}" | tr / _).flac
            out=$tmp/out.wav
        fi
        local cmd=("${@//IN/$f}")
        cmd=("${cmd[@]//OUT/$out}")
        rm -f "$out"
        { time /usr/bin/time -f %M -o "$tmp/rss" "${cmd[@]}" >"$tmp/stdout" 2>"$tmp/err"; } \
            2>"$tmp/time" || rc=$?
        if [ "$rc" -ne 0 ]; then
            echo "failed ($rc): ${cmd[*]}" >&2
            cat "$tmp/err" >&2
            exit 1
        fi
        local bytes=-
        if [ "$level" = -d ]; then
            bytes=$(stat -c %s "$out")
            # Each decoder's WAV is the one Debian's flac -d writes.
            if [ "$run" = 1 ] && ! { "$VERIFY" -s -f -d "$f" -o "$tmp/ref.wav" && cmp -s "$out" "$tmp/ref.wav"; }; then
                echo "the WAV differs from flac -d's: ${cmd[*]}" >&2
                exit 1
            fi
        elif [ "$enc" != floor ]; then
            bytes=$(stat -c %s "$out")
            # Every configuration's outputs are decoded once, on the first run.
            if [ "$run" = 1 ] && ! "$VERIFY" -t -s "$out" 2>"$tmp/verify"; then
                echo "flac -t rejects the output of: ${cmd[*]}" >&2
                cat "$tmp/verify" >&2
                exit 1
            fi
        fi
        read -r wall user sys <"$tmp/time"
        printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n" "$run" "$index" "$enc" \
            "$level" "$key" "$threads" "${file_class[$i]}" "${f#"$CORPUS"/}" "$wall" "$user" \
            "$sys" "$(tail -1 "$tmp/rss")" "$bytes" >>"$tmp/runs.tsv"
    done
}

# Run after run over every configuration, so that a noisy stretch of the
# machine spreads over all of them rather than spoiling one.
for ((run = 1; run <= RUNS; run++)); do
    echo "run $run of $RUNS: serial floor" >&2
    unset TAVOL_THREADS
    measure "$run" 0 floor "read+MD5" - 1 "$FLOOR" IN
    for ((i = 0; i < ${#cfg[@]}; i++)); do
        IFS='|' read -r enc level key t opts <<<"${cfg[$i]}"
        echo "run $run of $RUNS: $enc $level, $t thread(s)" >&2
        read -ra o <<<"$opts"
        if [ "$enc" = tavol ] && [ "$level" = -d ]; then
            export TAVOL_THREADS=$t
            measure "$run" $((i + 1)) "$enc" "$level" "$key" "$t" "$TAVOL" -q -d IN -o OUT
        elif [ "$enc" = flac ] && [ "$level" = -d ]; then
            unset TAVOL_THREADS
            jt=()
            [ "$t" != 1 ] && jt=(-j "$t")
            measure "$run" $((i + 1)) "$enc" "$level" "$key" "$t" "$FLAC" -s -f -d "${jt[@]}" IN -o OUT
        elif [ "$enc" = tavol ]; then
            export TAVOL_THREADS=$t
            # -w 0 keeps the 24-bit files lossless; the 16-bit ones give the
            # same bytes with it as without.
            measure "$run" $((i + 1)) "$enc" "$level" "$key" "$t" "$TAVOL" -q -w 0 "${o[@]}" -p 0 \
                IN -o OUT
        else
            unset TAVOL_THREADS
            jt=()
            [ "$t" != 1 ] && jt=(-j "$t")
            measure "$run" $((i + 1)) "$enc" "$level" "$key" "$t" "$FLAC" -s -f "${o[@]}" "${jt[@]}" \
                --no-padding --no-seektable IN -o OUT
        fi
    done
done
unset TAVOL_THREADS

# --- the report ----------------------------------------------------------------
cp "$tmp/runs.tsv" "$RESULTS/runs.tsv"
cp "$tmp/corpus.tsv" "$RESULTS/corpus.tsv"
elapsed=$(($(date +%s) - started))
{
    echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC'), $((elapsed / 60)) min $((elapsed % 60)) s in all."
    echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), nproc $(nproc)."
    echo "Tavol $(git rev-parse --short HEAD 2>/dev/null || echo '?') (Release), $flac_version ($FLAC)," \
        "N = $THREADS threads, median of $RUNS runs; outputs checked with $("$VERIFY" --version) -t."
    echo "Load average (1 minute) at the start $load_start, at the end $(cut -d' ' -f1 /proc/loadavg)," \
        "on $(nproc) CPUs: the more other work, the noisier the figures, most of all with many threads."
    [ "$flac_threads" = 1 ] || echo "This flac has no -j: its rows are single-threaded only."
    echo
    awk -f bench/report.awk "$tmp/corpus.tsv" "$tmp/runs.tsv"
} >"$RESULTS/table.md"
awk -f bench/report.awk -v chart=1 "$tmp/corpus.tsv" "$tmp/runs.tsv" >"$tmp/chart.dat"
gnuplot -e "data='$tmp/chart.dat'; out='$RESULTS/chart.png'; threads='$THREADS'; flacname='$flac_version'" \
    bench/chart.gp
cat "$RESULTS/table.md"
echo
echo "wrote $RESULTS/table.md, runs.tsv, corpus.tsv and chart.png"
