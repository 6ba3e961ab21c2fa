#!/usr/bin/env bash
# Builds Tavol and runs every test: a plain Release build, then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, then a
# short run of each fuzzer, after a formatting check of the C++ sources.
# Installs what the tests need when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make pkg-config libgtest-dev libflac-dev flac clang libclang-rt-14-dev clang-format)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq "${missing[@]}"
    else
        echo "missing packages: ${missing[*]}" >&2
        echo "install them first: sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
fi

jobs=$(nproc)

echo "== Formatting"
unformatted=()
while IFS= read -r f; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done < <(git ls-files -- '*.cpp' '*.h' 2>/dev/null || find src tests bench fuzz -name '*.cpp' -o -name '*.h')
if [ ${#unformatted[@]} -gt 0 ]; then
    echo "not formatted with .clang-format (run clang-format -i on them): ${unformatted[*]}" >&2
    exit 1
fi

echo "== Every source file is in a build"
# Targets list their sources by name: a file left out of every list would
# silently go unbuilt and its tests unrun.
unlisted=()
while IFS= read -r f; do
    grep -qwF "${f##*/}" CMakeLists.txt ./*/CMakeLists.txt || unlisted+=("$f")
done < <(git ls-files -- '*.cpp' 2>/dev/null)
if [ ${#unlisted[@]} -gt 0 ]; then
    echo "not listed in any CMakeLists.txt: ${unlisted[*]}" >&2
    exit 1
fi

echo "== Release build and tests"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTAVOL_BUILD_TESTS=ON >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVOL_BUILD_TESTS=ON \
    -DTAVOL_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/sanitize -j "$jobs" --output-on-failure

if [ -f fuzz/CMakeLists.txt ] && [ -f fuzz/run_all.sh ] && command -v clang++ >/dev/null; then
    echo "== Fuzzers (short bounded runs)"
    CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVOL_BUILD_FUZZ=ON >/dev/null
    cmake --build build/fuzz -j "$jobs"
    bash fuzz/run_all.sh build/fuzz
fi
echo "== all tests passed"
