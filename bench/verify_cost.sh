#!/usr/bin/env bash
# What -V costs on one thread, measured side by side: every WAV file of the
# benchmark corpus is encoded at -5, -5 -V, -8 and -8 -V in turn, ROUNDS
# times, on one pinned core; each setting keeps its fastest CPU time per
# file (perf's task-clock), and the sums over the corpus are printed with
# the two ratios. The four settings of a file run within a second of each
# other, so a machine whose speed drifts over minutes (a shared host) moves
# them together; the rows of bench/run.sh are minutes apart.
#
#   bash bench/verify_cost.sh            # build/release/tavol, core 3, 9 rounds
#
# Environment (all optional): TAVOL (the binary), CORE, ROUNDS, CORPUS (the
# prepared corpus of bench/run.sh). Needs perf (Debian: linux-perf).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
TAVOL=${TAVOL:-$root/build/release/tavol}
CORE=${CORE:-3}
ROUNDS=${ROUNDS:-9}
CORPUS=${CORPUS:-$root/bench/corpus}
command -v perf >/dev/null || { echo "verify_cost.sh: needs perf (linux-perf)" >&2; exit 1; }
[ -x "$TAVOL" ] || { echo "verify_cost.sh: no $TAVOL (build it, or set TAVOL)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
settings=("-5" "-5 -V" "-8" "-8 -V")
declare -A total
shopt -s nullglob
files=("$CORPUS"/*/*.wav)
[ ${#files[@]} -gt 0 ] || { echo "verify_cost.sh: no WAV files under $CORPUS" >&2; exit 1; }
for f in "${files[@]}"; do
    declare -A best=()
    for ((r = 0; r < ROUNDS; r++)); do
        for s in "${settings[@]}"; do
            read -ra o <<<"$s"
            # The benchmark's command line; -w 0 keeps the 24-bit files lossless.
            ms=$(TAVOL_THREADS=1 perf stat -x, -e task-clock taskset -c "$CORE" \
                "$TAVOL" -q -w 0 "${o[@]}" -p 0 "$f" -o "$out/out.flac" 2>&1 >/dev/null |
                awk -F, '/task-clock/ {print $1}')
            best[$s]=$(awk -v a="${best[$s]:-1e12}" -v b="$ms" 'BEGIN {print (b < a) ? b : a}')
        done
    done
    for s in "${settings[@]}"; do
        total[$s]=$(awk -v a="${total[$s]:-0}" -v b="${best[$s]}" 'BEGIN {print a + b}')
    done
done
for s in "${settings[@]}"; do printf '%-6s %10.1f ms\n' "$s" "${total[$s]}"; done
awk -v a="${total[-5]}" -v b="${total[-5 -V]}" -v c="${total[-8]}" -v d="${total[-8 -V]}" \
    'BEGIN {printf "-5 -V / -5 = %.3f, -8 -V / -8 = %.3f\n", b / a, d / c}'
