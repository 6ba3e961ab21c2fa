#!/usr/bin/env bash
# Compression on real music: Tavol at levels 5, 8, 12 and 99 against the
# reference flac at -5 and -8, on the same WAV files. Every Tavol output is
# checked with `flac -t`. Neither side writes padding, so the sizes compare
# the audio coding alone.
#   bench/compression.sh [path/to/tavol]
set -euo pipefail
cd "$(dirname "$0")/.."
TAVOL=${1:-build/release/tavol}
[ -x "$TAVOL" ] || { echo "no tavol at $TAVOL (build it first)" >&2; exit 1; }
source bench/music.sh

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

wav_bytes=0
for w in "${MUSIC_WAVS[@]}"; do wav_bytes=$((wav_bytes + $(stat -c %s "$w"))); done

printf "%d files, %d WAV bytes\n\n" "${#MUSIC_WAVS[@]}" "$wav_bytes"
printf "%-12s %12s %8s %9s\n" "encoder" "bytes" "ratio" "seconds"

run() {  # name, then the command with IN and OUT placeholders
    local name=$1; shift
    local total=0 start end
    start=$(date +%s.%N)
    for w in "${MUSIC_WAVS[@]}"; do
        local f="$out/$(basename "$w" .wav).$name.flac"
        local cmd=("${@//IN/$w}")
        cmd=("${cmd[@]//OUT/$f}")
        "${cmd[@]}"
    done
    end=$(date +%s.%N)
    for w in "${MUSIC_WAVS[@]}"; do
        local f="$out/$(basename "$w" .wav).$name.flac"
        if [[ $name == tavol* ]] && ! flac -t -s "$f"; then
            echo "flac -t failed on $name output of $w" >&2
            exit 1
        fi
        total=$((total + $(stat -c %s "$f")))
    done
    printf "%-12s %12d %8.4f %9.2f\n" "$name" "$total" \
        "$(echo "$total / $wav_bytes" | bc -l)" "$(echo "$end - $start" | bc -l)"
}

for level in 5 8 12 99; do
    run "tavol-$level" "$TAVOL" -q "-$level" -p 0 IN -o OUT
done
for level in 5 8; do
    run "flac-$level" flac -s -f "-$level" --no-padding --no-seektable IN -o OUT
done
echo
echo "every Tavol output passed flac -t"
