#!/usr/bin/env bash
# The many-files benchmark: a run over a library of files, the way libraries
# are converted. Two corpora cut from the benchmark's music (drascula-music,
# with bench/wav_mix split): 400 clips of three seconds, and an album of 12
# tracks of four minutes. On them, interleaved run after run:
#   - Tavol on N threads, one process for all the files (tavol -j N *.wav);
#   - N one-thread Tavol processes side by side
#     (xargs -n 25 -P N env TAVOL_THREADS=1 tavol);
#   - flac -j N, one process for all the files;
#   - for the album, Tavol as it ran many files before they went side by
#     side: one file after another, each on N threads (BEFORE, a tavol
#     binary of that version; without it, one process per file in turn,
#     which is what that version did within its one process).
# Wall, user and system seconds of each command (bash's time), medians of
# RUNS runs, and the ratios the targets name. A measurement, not a test.
#
#   FLAC=../shared/peers/flac-1.5.0 bash bench/many_files.sh
#
# Environment: RUNS (5), THREADS (N: nproc, at most 8), FLAC (flac),
# BEFORE (a tavol to compare the album with), LEVELS ("5 8": the clips'
# levels; the album is encoded at -8).
set -euo pipefail
export LC_ALL=C

caller_dir=$PWD
cd "$(dirname "$0")/.."
root=$PWD
RUNS=${RUNS:-5}
if [ -z "${THREADS:-}" ]; then
    THREADS=$(nproc)
    [ "$THREADS" -gt 8 ] && THREADS=8
fi
FLAC=${FLAC:-flac}
if [[ $FLAC == */* && $FLAC != /* ]]; then FLAC=$caller_dir/$FLAC; fi
BEFORE=${BEFORE:-}
if [[ -n $BEFORE && $BEFORE == */* && $BEFORE != /* ]]; then BEFORE=$caller_dir/$BEFORE; fi
LEVELS=${LEVELS:-"5 8"}
BUILD=$root/build/release
TAVOL=$BUILD/tavol
MIX=$BUILD/bench/wav_mix
VERIFY=/usr/bin/flac
CORPUS=$root/bench/corpus
MANY=$CORPUS/many
RESULTS=$root/bench/results

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTAVOL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$THREADS" --target tavol wav_mix >/dev/null
for tool in oggdec "$FLAC" "$VERIFY" xargs; do
    command -v "$tool" >/dev/null || { echo "missing $tool (bench/run.sh names the packages)" >&2; exit 1; }
done
[ -d /usr/share/scummvm/drascula/audio ] || { echo "missing drascula-music" >&2; exit 1; }

# --- the corpora ---------------------------------------------------------------
# The clips from the tracks of bench/run.sh's music class; the album from
# every stereo 44.1 kHz track of the same soundtrack (Drascula), in turn.
DRASCULA=/usr/share/scummvm/drascula/audio
recipe="clips=400x3 of track1 track2 track3 track4 track9; album=12x240 of every stereo track"
if [ "$(cat "$MANY/recipe" 2>/dev/null)" != "$recipe" ]; then
    echo "preparing $MANY" >&2
    rm -rf "$MANY"
    mkdir -p "$MANY"/{clips,album,scratch}
    tracks=()
    for ogg in $(ls "$DRASCULA"/track*.ogg | sort -V); do
        wav=$MANY/scratch/$(basename "$ogg" .ogg).wav
        oggdec -Q -b 16 -o "$wav" "$ogg"
        read -r ch rate n < <("$MIX" info "$wav")
        [ "$ch" = 2 ] && [ "$rate" = 44100 ] && tracks+=("$wav")
    done
    "$MIX" split "$MANY/clips/clip" 3 400 "$MANY"/scratch/track{1,2,3,4,9}.wav
    "$MIX" split "$MANY/album/track" 240 12 "${tracks[@]}"
    rm -rf "$MANY/scratch"
    echo "$recipe" >"$MANY/recipe"
fi
clips=("$MANY"/clips/*.wav)
album=("$MANY"/album/*.wav)
album_seconds=$((12 * 240))

# --- the commands ----------------------------------------------------------------
# name|corpus|level|command (FILES stands for the corpus's files)
cmds=()
for l in $LEVELS; do
    cmds+=("tavol -j $THREADS|clips|-$l|$TAVOL -q -j $THREADS -$l -p 0 FILES")
    cmds+=("$THREADS one-thread tavol processes (xargs -n 25 -P $THREADS)|clips|-$l|XARGS25 env TAVOL_THREADS=1 $TAVOL -q -$l -p 0")
    cmds+=("flac -j $THREADS|clips|-$l|$FLAC -s -f -$l -j $THREADS --no-padding --no-seektable FILES")
done
cmds+=("tavol -j $THREADS|album|-8|$TAVOL -q -j $THREADS -8 -p 0 FILES")
if [ -n "$BEFORE" ]; then
    cmds+=("before: one file after another, -j $THREADS each|album|-8|$BEFORE -q -8 -p 0 FILES")
else
    cmds+=("before: one file after another, -j $THREADS each|album|-8|EACH $TAVOL -q -j $THREADS -8 -p 0")
fi
cmds+=("$THREADS one-thread tavol processes (xargs -n 2 -P $THREADS)|album|-8|XARGS2 env TAVOL_THREADS=1 $TAVOL -q -8 -p 0")
cmds+=("flac -j $THREADS|album|-8|$FLAC -s -f -8 -j $THREADS --no-padding --no-seektable FILES")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; rm -f "$MANY"/clips/*.flac "$MANY"/album/*.flac' EXIT
TIMEFORMAT='%3R %3U %3S'
printf "run\tcommand\tcorpus\tlevel\twall\tuser\tsys\tbytes\tload\n" >"$tmp/many.tsv"
load_start=$(cut -d' ' -f1 /proc/loadavg)
for ((run = 1; run <= RUNS; run++)); do
    for c in "${cmds[@]}"; do
        IFS='|' read -r name corpus level cmd <<<"$c"
        if [ "$corpus" = clips ]; then files=("${clips[@]}"); else files=("${album[@]}"); fi
        rm -f "$MANY/$corpus"/*.flac
        head=${cmd%% *}
        read -ra words <<<"${cmd#* }"
        case $head in
            XARGS25) run_it() { printf '%s\n' "${files[@]}" | xargs -n 25 -P "$THREADS" "${words[@]}"; } ;;
            XARGS2) run_it() { printf '%s\n' "${files[@]}" | xargs -n 2 -P "$THREADS" "${words[@]}"; } ;;
            EACH) run_it() { for f in "${files[@]}"; do "${words[@]}" "$f"; done; } ;;
            *)
                read -ra words <<<"${cmd% FILES}"
                run_it() { "${words[@]}" "${files[@]}"; }
                ;;
        esac
        echo "run $run of $RUNS: $name, $corpus $level" >&2
        { time run_it >/dev/null 2>"$tmp/err"; } 2>"$tmp/time" || {
            echo "failed: $cmd" >&2
            cat "$tmp/err" >&2
            exit 1
        }
        outs=("$MANY/$corpus"/*.flac)
        [ ${#outs[@]} = ${#files[@]} ] || { echo "$name left ${#outs[@]} files" >&2; exit 1; }
        if [ "$run" = 1 ]; then
            "$VERIFY" -t -s "${outs[@]}" || { echo "flac -t rejects an output of: $name" >&2; exit 1; }
        fi
        read -r wall user sys <"$tmp/time"
        printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n" "$run" "$name" "$corpus" "$level" "$wall" "$user" \
            "$sys" "$(cat "${outs[@]}" | wc -c)" "$(cut -d' ' -f1 /proc/loadavg)" >>"$tmp/many.tsv"
    done
done
rm -f "$MANY"/clips/*.flac "$MANY"/album/*.flac

# --- the report ------------------------------------------------------------------
mkdir -p "$RESULTS"
cp "$tmp/many.tsv" "$RESULTS/many_files.tsv"
{
    echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC'), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), nproc $(nproc)."
    echo "Tavol $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $("$FLAC" --version | head -1) ($FLAC), N = $THREADS,"
    echo "median of $RUNS runs, the commands interleaved run after run; outputs checked with $("$VERIFY" --version) -t."
    echo "Load average (1 minute) at the start $load_start, at the end $(cut -d' ' -f1 /proc/loadavg), on $(nproc) CPUs."
    echo "Clips: 400 of 3 s (20 min of 44.1 kHz stereo music); album: 12 tracks of 4 min ($((album_seconds / 60)) min)."
    echo
    awk -f bench/many_files.awk "$tmp/many.tsv"
} >"$RESULTS/many_files.md"
cat "$RESULTS/many_files.md"
