#!/usr/bin/env bash
# Runs each fuzz target of a build for a bounded time on a scratch copy of
# its seed corpus. Exits non-zero when a target reports a finding; the
# failing input is kept under BUILD_DIR/fuzz-findings.
#   usage: fuzz/run_all.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
build=${1:?usage: fuzz/run_all.sh BUILD_DIR [SECONDS_PER_TARGET]}
seconds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
findings="$build/fuzz-findings"
mkdir -p "$findings"

status=0
for target in wav encoder command_line decoder flac_input stream_encoder verify; do
    exe="$build/fuzz/${target}_fuzzer"
    if [ ! -x "$exe" ]; then
        echo "fuzz target not built: $exe" >&2
        exit 1
    fi
    corpus=$(mktemp -d)
    cp "$here/corpus/$target"/* "$corpus/"
    # A dictionary only for the targets that have one.
    dict=()
    if [ -f "$here/$target.dict" ]; then dict=(-dict="$here/$target.dict"); fi
    echo "== ${target}_fuzzer for ${seconds}s"
    if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        "${dict[@]}" -artifact_prefix="$findings/${target}-" \
        -print_final_stats=1 "$corpus" 2>"$build/${target}_fuzzer.log"; then
        tail -n 60 "$build/${target}_fuzzer.log" >&2
        echo "${target}_fuzzer: finding kept in $findings" >&2
        status=1
    else
        grep -E '^(Done|stat::number_of_executed_units)' "$build/${target}_fuzzer.log" || true
    fi
    rm -rf "$corpus"
done
exit $status
