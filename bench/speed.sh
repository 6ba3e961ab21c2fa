#!/usr/bin/env bash
# Encoding speed on real music: Tavol against the reference flac at equal
# levels, on the same WAV files in the same run, best of RUNS runs each.
# Prints seconds and flac's time divided by Tavol's (above 1: Tavol is
# faster), and the peak memory of each (resident KiB, on the first file).
# A measurement, not a test: nothing here fails on a slow result.
#   bench/speed.sh [path/to/tavol]      LEVELS="0 5 8" RUNS=3 by default
# Levels above 8 are timed for Tavol alone: flac has no such level.
set -euo pipefail
cd "$(dirname "$0")/.."
TAVOL=${1:-build/release/tavol}
LEVELS=${LEVELS:-"0 5 8"}
RUNS=${RUNS:-3}
[ -x "$TAVOL" ] || { echo "no tavol at $TAVOL (build it first)" >&2; exit 1; }
source bench/music.sh

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

best_of() {  # the command with IN and OUT placeholders; prints the best time
    local best=""
    for ((r = 0; r < RUNS; r++)); do
        local start end t
        start=$(date +%s.%N)
        for w in "${MUSIC_WAVS[@]}"; do
            local cmd=("${@//IN/$w}")
            cmd=("${cmd[@]//OUT/$out/x.flac}")
            "${cmd[@]}"
        done
        end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    echo "$best"
}

audio=0
for w in "${MUSIC_WAVS[@]}"; do audio=$((audio + $(stat -c %s "$w"))); done
echo "${#MUSIC_WAVS[@]} files, $((audio / 176400)) s of CD audio, best of $RUNS runs"
peak_kb() {  # the command with IN and OUT placeholders; peak resident KiB on the first file
    if [ ! -x /usr/bin/time ]; then echo "-"; return; fi
    local cmd=("${@//IN/${MUSIC_WAVS[0]}}")
    cmd=("${cmd[@]//OUT/$out/m.flac}")
    /usr/bin/time -f %M -o "$out/rss" "${cmd[@]}" && cat "$out/rss"
}

printf "%-6s %10s %10s %12s %12s %12s\n" "level" "tavol s" "flac s" "flac/tavol" "tavol KiB" "flac KiB"
for level in $LEVELS; do
    t=$(best_of "$TAVOL" -q "-$level" -p 0 IN -o OUT)
    tm=$(peak_kb "$TAVOL" -q "-$level" -p 0 IN -o OUT)
    # flac has levels 0 to 8 only (it would read -12 as -1 -2).
    if [ "$level" -gt 8 ]; then
        printf "%-6s %10.3f %10s %12s %12s %12s\n" "-$level" "$t" "-" "-" "$tm" "-"
        continue
    fi
    f=$(best_of flac -s -f "-$level" --no-padding --no-seektable IN -o OUT)
    fm=$(peak_kb flac -s -f "-$level" --no-padding --no-seektable IN -o OUT)
    printf "%-6s %10.3f %10.3f %12.2f %12s %12s\n" "-$level" "$t" "$f" "$(echo "$f / $t" | bc -l)" "$tm" "$fm"
done
