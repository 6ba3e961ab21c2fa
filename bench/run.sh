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
#   LEVELS="0 5 8 11 12 99"  the Tavol levels (11: the one to set beside flac -8);
#                   by default also every level above 12 that Tavol has
#   FLAC_SETTINGS="-0,-1,...,-8,-8 -e -p"  flac's settings, comma-separated
#   CLASSES         the corpus classes to run (default: all of them)
#   FLAC=flac       the flac to compare with, e.g. FLAC=../shared/peers/flac-1.5.0;
#                   one without -j gets single-thread rows only
#   MUSIC_TRACKS    drascula-music tracks of the 44.1 kHz class
#   HIGH_TRACKS     singularity-music tracks of the 48 kHz class
#   SPEECH_SECONDS  length of the speech file (fillets-ng-data-cs dialogue)
#   MULTI_TRACKS    three drascula-music tracks side by side: the 6-channel file
#   HIRES_FROM      corpus files made 24-bit with dither: the 24-bit class
#   PADDED_FROM     corpus files put in 24 bits with the low 8 bits zero
#   ORCH_SCORES     musescore3-common demo scores played by fluidsynth: the
#                   orchestral class
#   TRACKER_MODULES game music modules under /usr/share/games mixed by xmp:
#                   the tracker class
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
FLAC_SETTINGS=${FLAC_SETTINGS:-"-0,-1,-2,-3,-4,-5,-6,-7,-8,-8 -e -p"}
IFS=, read -ra flac_settings <<<"$FLAC_SETTINGS"
MUSIC_TRACKS=${MUSIC_TRACKS:-"track1 track2 track3 track4 track9"}
HIGH_TRACKS=${HIGH_TRACKS:-"Awakening"}
SPEECH_SECONDS=${SPEECH_SECONDS:-240}
MULTI_TRACKS=${MULTI_TRACKS:-"track10 track13 track22"}
HIRES_FROM=${HIRES_FROM:-"music/track1 high/Awakening"}
PADDED_FROM=${PADDED_FROM:-"high/Awakening"}
ORCH_SCORES=${ORCH_SCORES:-"Dynamic_Strings Fugue_1 Brassed_Up"}
TRACKER_MODULES=${TRACKER_MODULES:-"frozen-bubble/snd/frozen-mainzik-2p.xm tecnoballz/musics/area1-game.mod"}

CORPUS=$root/bench/corpus
RESULTS=$root/bench/results
BUILD=$root/build/release
TAVOL=$BUILD/tavol
FLOOR=$BUILD/bench/serial_floor
MIX=$BUILD/bench/wav_mix
VERIFY=/usr/bin/flac  # Debian's flac decodes every output

# --- what it needs ---------------------------------------------------------
packages=(g++ cmake make libbenchmark-dev time gnuplot-nox flac vorbis-tools
    drascula-music singularity-music fillets-ng-data-cs
    musescore3 fluidsynth fluid-soundfont-gm xmp fb-music-high tecnoballz-data)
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
    apt_install --no-install-recommends "${missing[@]}" >/dev/null
fi
command -v "$FLAC" >/dev/null || { echo "no flac at $FLAC" >&2; exit 1; }

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
echo "building Release in $BUILD" >&2
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTAVOL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$jobs" --target tavol serial_floor wav_mix >/dev/null

# --- the corpus --------------------------------------------------------------
# Each class is built once, into its own folder, and built again when its
# recipe changes; the others stay as they are.
DRASCULA=/usr/share/scummvm/drascula/audio
SINGULARITY=/usr/share/games/singularity/music
FILLETS=/usr/share/games/fillets-ng/sound
SCORES=/usr/share/mscore3-3.2/demos
SOUNDFONT=/usr/share/sounds/sf2/FluidR3_GM.sf2
GAMES=/usr/share/games
mkdir -p "$CORPUS"
rm -f "$CORPUS/recipe"  # the whole corpus's stamp of earlier versions
# prepare CLASS RECIPE: true when CLASS must be built (its folder is then
# empty and the scratch folder ready); stamped by prepared CLASS RECIPE.
prepare() {
    [ "$(cat "$CORPUS/$1/recipe" 2>/dev/null)" = "$2" ] && return 1
    echo "preparing $CORPUS/$1" >&2
    rm -rf "${CORPUS:?}/$1" "$CORPUS/scratch"
    mkdir -p "$CORPUS/$1" "$CORPUS/scratch"
}
prepared() {
    rm -rf "$CORPUS/scratch"
    echo "$2" >"$CORPUS/$1/recipe"
}
if prepare music "$MUSIC_TRACKS"; then
    for t in $MUSIC_TRACKS; do oggdec -Q -b 16 -o "$CORPUS/music/$t.wav" "$DRASCULA/$t.ogg"; done
    prepared music "$MUSIC_TRACKS"
fi
if prepare high "$HIGH_TRACKS"; then
    for t in $HIGH_TRACKS; do oggdec -Q -b 16 -o "$CORPUS/high/$t.wav" "$SINGULARITY/$t.ogg"; done
    prepared high "$HIGH_TRACKS"
fi
# Speech: the game's recorded dialogue, clip after clip in level order,
# until the file is long enough.
if prepare speech "$SPEECH_SECONDS"; then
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
    prepared speech "$SPEECH_SECONDS"
fi
if prepare multi "$MULTI_TRACKS"; then
    multi=()
    for t in $MULTI_TRACKS; do
        oggdec -Q -b 16 -o "$CORPUS/scratch/$t.wav" "$DRASCULA/$t.ogg"
        multi+=("$CORPUS/scratch/$t.wav")
    done
    "$MIX" interleave "$CORPUS/multi/six.wav" "${multi[@]}"
    prepared multi "$MULTI_TRACKS"
fi
# Music at 24 bits: with dither in the low 8 bits, as music made 24-bit
# has them, and with the low 8 bits zero (16-bit audio in a 24-bit file,
# whose size is to be set beside the 16-bit file's). Made of the 16-bit
# classes, so their recipes are part of these.
sources="music=$MUSIC_TRACKS high=$HIGH_TRACKS"
if prepare high24 "$HIRES_FROM $sources"; then
    for f in $HIRES_FROM; do
        "$MIX" widen "$CORPUS/high24/${f##*/}.wav" "$CORPUS/$f.wav" dither
    done
    prepared high24 "$HIRES_FROM $sources"
fi
if prepare padded24 "$PADDED_FROM $sources"; then
    for f in $PADDED_FROM; do "$MIX" widen "$CORPUS/padded24/${f##*/}.wav" "$CORPUS/$f.wav"; done
    prepared padded24 "$PADDED_FROM $sources"
fi
# Orchestral: scores for string and brass sections (MuseScore's demos), as
# MIDI by MuseScore, played by FluidSynth with the Fluid R3 soundfont's
# sampled instruments at 44.1 kHz, 16 bits, never through a lossy codec
# (the string ensemble and the brass have little above 16 kHz); the gain
# keeps the loudest piece below full scale.
if prepare orch "$ORCH_SCORES"; then
    for s in $ORCH_SCORES; do
        QT_QPA_PLATFORM=offscreen mscore3 -o "$CORPUS/scratch/$s.mid" "$SCORES/$s.mscx" \
            >"$CORPUS/scratch/mscore.log" 2>&1 ||
            { cat "$CORPUS/scratch/mscore.log" >&2; echo "mscore3 could not export $s" >&2; exit 1; }
        fluidsynth -q -n -i -g 0.6 -r 44100 -O s16 -T wav -F "$CORPUS/orch/$s.wav" "$SOUNDFONT" \
            "$CORPUS/scratch/$s.mid" >/dev/null
        read -r _ _ n < <("$MIX" info "$CORPUS/orch/$s.wav")
        [ "$n" -gt 0 ] || { echo "no audio from the score $s" >&2; exit 1; }
    done
    prepared orch "$ORCH_SCORES"
fi
# Tracker music: game music modules (samples and patterns), mixed by xmp at
# 44.1 kHz with spline interpolation: full band, never through a lossy codec.
if prepare tracker "$TRACKER_MODULES"; then
    for m in $TRACKER_MODULES; do
        name=${m##*/}
        xmp -q --norc --nocmd -a 1 -i spline -f 44100 -d wav -o "$CORPUS/tracker/${name%.*}.wav" \
            "$GAMES/$m" >/dev/null
        read -r _ _ n < <("$MIX" info "$CORPUS/tracker/${name%.*}.wav")
        [ "$n" -gt 0 ] || { echo "no audio from the module $m" >&2; exit 1; }
    done
    prepared tracker "$TRACKER_MODULES"
fi

all_classes="music high speech multi orch tracker high24 padded24"
read -ra classes <<<"${CLASSES:-$all_classes}"
declare -A class_label=(
    [music]="music, 44.1 kHz stereo"
    [high]="music, 48 kHz stereo"
    [speech]="speech, 22.05 kHz mono"
    [multi]="music, 44.1 kHz 6 channels"
    [orch]="orchestral, 44.1 kHz stereo (scores played by sampled instruments)"
    [tracker]="tracker music, 44.1 kHz stereo (full band)"
    [high24]="music, 24-bit stereo"
    [padded24]="16-bit music in 24 bits"
)
for c in "${classes[@]}"; do
    [ -n "${class_label[$c]:-}" ] || { echo "CLASSES: no class '$c' (the classes: $all_classes)" >&2; exit 1; }
done
files=()
file_class=()
mkdir -p "$RESULTS"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# class, label, file, WAV bytes, audio seconds, bits per sample (the
# header's, at byte 34 of the plain headers that the corpus's files have)
printf "class\tlabel\tfile\twav_bytes\tseconds\tbits\n" >"$tmp/corpus.tsv"
for c in "${classes[@]}"; do
    for f in "$CORPUS/$c"/*.wav; do
        files+=("$f")
        file_class+=("$c")
        read -r ch rate n < <("$MIX" info "$f")
        printf "%s\t%s\t%s\t%d\t%s\t%d\n" "$c" "${class_label[$c]}" "${f#"$CORPUS"/}" \
            "$(stat -c %s "$f")" "$(awk -v n="$n" -v r="$rate" 'BEGIN { printf "%.3f", n / r }')" \
            "$(od -An -tu2 -j34 -N2 "$f")" >>"$tmp/corpus.tsv"
    done
done

# --- the configurations ------------------------------------------------------
# Tavol's levels: by default these and every level above 12 that this
# Tavol has, in order, before -99.
if [ -z "${LEVELS:-}" ]; then
    LEVELS="0 5 8 11 12"
    "$MIX" split "$tmp/probe" 1 1 "$CORPUS/speech/dialogue.wav"
    for ((l = 13; l < 99; l++)); do
        rm -f "$tmp/probe.flac"
        "$TAVOL" -q -w 0 -$l -p 0 "$tmp/probe0001.wav" -o "$tmp/probe.flac" 2>/dev/null || break
        LEVELS+=" $l"
    done
    LEVELS+=" 99"
fi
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
    for l in $LEVELS; do
        cfg+=("tavol|-$l|$l|$t|-$l")
        # Verifying while encoding runs right after the same level without
        # it: the machine's speed drifts by more than -V costs over the
        # minutes the other configurations take.
        case $l in 5 | 8) cfg+=("tavol|-$l -V|v$l|$t|-$l -V") ;; esac
    done
    [ "$t" != 1 ] && [ "$flac_threads" = 0 ] && continue
    for l in "${flac_settings[@]}"; do
        # The key a Tavol level matches: its number; -99 answers -8 -e -p.
        k=${l#-}
        [ "$l" = "-8 -e -p" ] && k=99
        cfg+=("flac|$l|${k// /}|$t|$l")
    done
done
# Decoding: every file as flac -8 wrote it, back to WAV.
for t in "${thread_counts[@]}"; do
    cfg+=("tavol|-d|d|$t|-d")
    [ "$t" != 1 ] && [ "$flac_threads" = 0 ] && continue
    cfg+=("flac|-d|d|$t|-d")
done
# The FLAC files the decoders read, made once by the flac under test.
flac_of() { echo "$tmp/flac/$(echo "${1#"$CORPUS"/}" | tr / _).flac"; }
mkdir -p "$tmp/flac" "$tmp/check"
for f in "${files[@]}"; do
    "$FLAC" -s -f -8 --no-padding --no-seektable "$f" -o "$(flac_of "$f")"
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
            f=$(flac_of "$f")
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
        if [ "$enc" != floor ]; then
            bytes=$(stat -c %s "$out")
            # The outputs of the first run are checked once the configuration
            # has run, all files side by side, between the measurements.
            [ "$run" = 1 ] && mv "$out" "$tmp/check/$i.${out##*.}"
        fi
        read -r wall user sys <"$tmp/time"
        printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n" "$run" "$index" "$enc" \
            "$level" "$key" "$threads" "${file_class[$i]}" "${f#"$CORPUS"/}" "$wall" "$user" \
            "$sys" "$(tail -1 "$tmp/rss")" "$bytes" >>"$tmp/runs.tsv"
    done
    if [ "$run" = 1 ] && [ "$enc" != floor ]; then check "$level" "$@"; fi
}
# Every output of a configuration's first run, checked by Debian's flac:
# each encoder's FLAC decodes (flac -t, which also checks its MD5), each
# decoder's WAV is the one flac -d writes. Up to $jobs files at a time.
check() {  # level, then the command (IN, OUT)
    local level=$1 i running=0
    shift
    for i in "${!files[@]}"; do
        if [ "$level" = -d ]; then
            { "$VERIFY" -s -f -d "$(flac_of "${files[$i]}")" -o "$tmp/check/$i.ref" &&
                cmp -s "$tmp/check/$i.wav" "$tmp/check/$i.ref" && touch "$tmp/check/$i.ok"; } \
                2>"$tmp/check/$i.err" &
        else
            { "$VERIFY" -t -s "$tmp/check/$i.flac" && touch "$tmp/check/$i.ok"; } 2>"$tmp/check/$i.err" &
        fi
        running=$((running + 1))
        if [ "$running" -ge "$jobs" ]; then
            wait -n || true
            running=$((running - 1))
        fi
    done
    wait
    for i in "${!files[@]}"; do
        [ -e "$tmp/check/$i.ok" ] && continue
        if [ "$level" = -d ]; then
            echo "the WAV differs from flac -d's: $* (IN: $(flac_of "${files[$i]}"))" >&2
        else
            echo "flac -t rejects the output of: $* (IN: ${files[$i]})" >&2
        fi
        cat "$tmp/check/$i.err" >&2
        exit 1
    done
    rm -f "$tmp"/check/*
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
# The grid's panels: the whole corpus, then every class.
panels="array class[$((${#classes[@]} + 1))]; array heading[$((${#classes[@]} + 1))];"
panels+=" class[1] = 'all'; heading[1] = 'whole corpus';"
for k in "${!classes[@]}"; do
    panels+=" class[$((k + 2))] = '${classes[$k]}'; heading[$((k + 2))] = '${class_label[${classes[$k]}]}';"
done
rm -f "$RESULTS"/chart_*.png
gnuplot -e "data='$tmp/chart.dat'; out='$RESULTS/chart.png'; grid='$RESULTS/chart_classes.png';
    classdir='$RESULTS';
    threads='$THREADS'; flacname='$flac_version'; $panels panels=$((${#classes[@]} + 1));
    rows=$(((${#classes[@]} + 3) / 3))" bench/chart.gp
cat "$RESULTS/table.md"
echo
echo "wrote $RESULTS/table.md, runs.tsv, corpus.tsv, chart.png, chart_classes.png and a chart_CLASS.png for each class"
