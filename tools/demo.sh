#!/usr/bin/env bash
# Builds Tavol and encodes the demo WAV shipped in demo/ into out/demo.flac.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the build needs, installed as root when missing (named otherwise).
packages=(g++ cmake make)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "install them first: sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "installing: ${missing[*]}"
    . tools/apt_install.sh
    apt_install "${missing[@]}"
fi
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target tavol
mkdir -p out
build/release/tavol demo/demo.wav -o out/demo.flac
echo "wrote out/demo.flac ($(wc -c < out/demo.flac) bytes from $(wc -c < demo/demo.wav) bytes of WAV)"
