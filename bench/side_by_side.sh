#!/usr/bin/env bash
# Two builds' CPU time at the same levels, measured side by side: each file
# is encoded ROUNDS times by the old build and then the new one in turn, on
# one pinned core and one thread, so that a machine whose speed drifts over
# minutes (a shared host) moves both alike; each build keeps its fastest
# CPU time per file (perf's task-clock), and the sums are printed per level
# with new ÷ old. The outputs are compared too: a change of speed must not
# be a change of bytes.
#
#   bash bench/side_by_side.sh OLD NEW "9 10" bench/corpus/music/*.wav ...
#
# Environment (all optional): CORE (default 3), ROUNDS (default 5), NEW_ENV
# (variables for the new build only, e.g. NEW_ENV=TAVOL_KERNELS=avx2).
# Needs perf (Debian: linux-perf).
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: side_by_side.sh OLD NEW \"LEVELS\" FILE..." >&2; exit 1; }
old=$1 new=$2 levels=$3
shift 3
CORE=${CORE:-3}
ROUNDS=${ROUNDS:-5}
read -ra new_env <<<"${NEW_ENV:-}"
command -v perf >/dev/null || { echo "side_by_side.sh: needs perf (linux-perf)" >&2; exit 1; }
for b in "$old" "$new"; do
    [ -x "$b" ] || { echo "side_by_side.sh: no $b" >&2; exit 1; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# One encode's CPU time in ms.
run() {  # build, output, level, file, then the variables for it
    local build=$1 to=$2 level=$3 file=$4
    shift 4
    env "$@" TAVOL_THREADS=1 perf stat -x, -e task-clock taskset -c "$CORE" \
        "$build" -q "-$level" -o "$to" "$file" 2>&1 >/dev/null | awk -F, '/task-clock/ {print $1}'
}
printf "level\told ms\tnew ms\tnew / old\n"
for level in $levels; do
    total_old=0 total_new=0
    for f in "$@"; do
        best_old=1e12 best_new=1e12
        for ((r = 0; r < ROUNDS; r++)); do
            ms=$(run "$old" "$out/old.flac" "$level" "$f")
            best_old=$(awk -v a="$best_old" -v b="$ms" 'BEGIN {print (b < a) ? b : a}')
            ms=$(run "$new" "$out/new.flac" "$level" "$f" "${new_env[@]}")
            best_new=$(awk -v a="$best_new" -v b="$ms" 'BEGIN {print (b < a) ? b : a}')
        done
        cmp -s "$out/old.flac" "$out/new.flac" ||
            { echo "side_by_side.sh: the two builds write other bytes at -$level: $f" >&2; exit 1; }
        total_old=$(awk -v a="$total_old" -v b="$best_old" 'BEGIN {print a + b}')
        total_new=$(awk -v a="$total_new" -v b="$best_new" 'BEGIN {print a + b}')
    done
    awk -v l="$level" -v o="$total_old" -v n="$total_new" \
        'BEGIN {printf "-%s\t%.1f\t%.1f\t%.3f\n", l, o, n, n / o}'
done
