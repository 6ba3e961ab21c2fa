#!/usr/bin/env bash
# Builds Tavol and encodes the demo WAV shipped in demo/ into out/demo.flac.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target tavol
mkdir -p out
build/release/tavol demo/demo.wav -o out/demo.flac
echo "wrote out/demo.flac ($(wc -c < out/demo.flac) bytes from $(wc -c < demo/demo.wav) bytes of WAV)"
