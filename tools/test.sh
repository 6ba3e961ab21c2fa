#!/usr/bin/env bash
# Builds Tavol and runs every test: a plain Release build, then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# threaded tests under ThreadSanitizer, again built by clang, then the pinned
# outputs on an ARM64 build run under qemu, then a short run of each fuzzer,
# after a formatting check of the C++ sources. Each step reports its time.
# Installs what the tests need when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ libtsan2 parallel cmake make pkg-config libgtest-dev libflac-dev flac clang libclang-rt-14-dev clang-format
          groff dpkg-dev file g++-aarch64-linux-gnu qemu-user)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing: ${missing[*]}"
        . tools/apt_install.sh
        apt_install "${missing[@]}"
    else
        echo "missing packages: ${missing[*]}" >&2
        echo "install them first: sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
fi

jobs=$(nproc)

# Each step's title, and the time of the step before it.
step_start=$SECONDS
step_name=""
step() {
    if [ -n "$step_name" ]; then echo "-- $step_name: $((SECONDS - step_start))s"; fi
    step_name=$1
    step_start=$SECONDS
    echo "== $1"
}

# Fails when the disassembly of a library holds a fused multiply-add: the
# compiler contracted a * b + c, which rounds once instead of twice and so
# changes the LPC coefficients, and the bytes, against every other build.
no_fused_multiply_add() {
    local objdump=$1 library=$2
    if "$objdump" -d "$library" | grep -qE '\s(v?fn?m(add|sub)[0-9a-z]*|fml[as])\s'; then
        echo "fused multiply-add in $library: is -ffp-contract=off in effect?" >&2
        exit 1
    fi
}

step "Formatting"
unformatted=()
while IFS= read -r f; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done < <(git ls-files -- '*.cpp' '*.h' 2>/dev/null || find src tests bench fuzz -name '*.cpp' -o -name '*.h')
if [ ${#unformatted[@]} -gt 0 ]; then
    echo "not formatted with .clang-format (run clang-format -i on them): ${unformatted[*]}" >&2
    exit 1
fi

step "Every source file is in a build"
# Targets list their sources by name: a file left out of every list would
# silently go unbuilt and its tests unrun.
mapfile -t cmake_lists < <(git ls-files -- 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake' 2>/dev/null)
unlisted=()
while IFS= read -r f; do
    grep -qwF "${f##*/}" "${cmake_lists[@]}" || unlisted+=("$f")
done < <(git ls-files -- '*.cpp' 2>/dev/null)
if [ ${#unlisted[@]} -gt 0 ]; then
    echo "not listed in any CMakeLists.txt: ${unlisted[*]}" >&2
    exit 1
fi

step "Kernel level this processor must reach"
# The tests hold every kernel twin against its reference, and the pinned
# outputs hold at every level; a twin whose feature the kernel dispatcher
# missed would go untested without a word. The processor's own flags say
# which level it must reach, and the tests fail when it is not reached.
cpu_flags=" $(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null | cut -d: -f2) "
has_flags() {
    local f
    for f in "$@"; do [[ "$cpu_flags" == *" $f "* ]] || return 1; done
}
if has_flags avx2 bmi1 bmi2 movbe pclmulqdq ssse3 avx512f avx512bw avx512vl avx512dq avx512cd avx512_vnni; then
    export TAVOL_REQUIRE_KERNELS=avx512
elif has_flags avx2 bmi1 bmi2 movbe pclmulqdq ssse3; then
    export TAVOL_REQUIRE_KERNELS=avx2
else
    export TAVOL_REQUIRE_KERNELS=portable
fi
echo "required kernel level: $TAVOL_REQUIRE_KERNELS"

step "Release build and tests"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTAVOL_BUILD_TESTS=ON >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure
build/release/tests/tavol_tests --gtest_filter='KernelTables.ThisMachineReachesTheRequiredLevel' |
    grep '^kernel level reached: '
no_fused_multiply_add objdump build/release/libtavol.a

step "Version bump: built as 1.0 and as 10.11, every test and the pinned outputs"
# Vendor strings of 8 and 10 bytes around the project's 9: the stream header
# must follow its blocks' lengths, and no test may lean on the number.
for version in 1.0 10.11; do
    # The 4.5 GiB stream has nothing to do with the version: run once, above.
    cmake -S . -B build/version -DCMAKE_BUILD_TYPE=Release -DTAVOL_BUILD_TESTS=ON \
        -DTAVOL_VERSION_OVERRIDE="$version" -DTAVOL_LONG_TESTS=OFF >/dev/null
    cmake --build build/version -j "$jobs"
    # grep reads the whole help (no -q): quitting at the banner would end
    # tavol by SIGPIPE, which pipefail takes for a failure.
    build/version/tavol -h 2>&1 | grep -xF "version $version" >/dev/null ||
        { echo "the build as $version does not say so" >&2; exit 1; }
    ctest --test-dir build/version -j "$jobs" --output-on-failure
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

step "Install, and the example program built against the installed library"
prefix="$scratch/prefix"
cmake --install build/release --prefix "$prefix" >/dev/null
(cd "$prefix" && find . -type f | sort)
rm -rf build/example
cmake -S examples -B build/example -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build build/example -j "$jobs"
build/example/encode_wav demo/demo.wav "$scratch/example.flac"
flac -t -s "$scratch/example.flac"
# The library gives the same stream as the program at the same level.
"$prefix/bin/tavol" -q demo/demo.wav -o "$scratch/tool.flac"
cmp "$scratch/example.flac" "$scratch/tool.flac"
# The pkg-config file finds the same library.
installed_pc() { PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config "$@"; }
installed_pc --exists tavol
# Each installed header compiles on its own, in the oldest language the
# package promises: none may lean on a header that is not installed.
while IFS= read -r header; do
    echo "#include <$header>" | c++ -std=c++17 -Wall -Wextra -Wpedantic -fsyntax-only -x c++ - \
        $(installed_pc --cflags tavol)
done < <(cd "$prefix/include" && find . -name '*.h' | sed 's|^\./||')
c++ -std=c++20 examples/encode_wav.cpp -o "$scratch/encode_wav_pc" \
    $(installed_pc --cflags --libs tavol)
"$scratch/encode_wav_pc" demo/demo.wav "$scratch/example_pc.flac"
cmp "$scratch/example_pc.flac" "$scratch/tool.flac"

step "Debian package"
rm -rf build/package
(cd build/release && cpack -G DEB -B "$PWD/../package" >/dev/null)
deb=$(ls build/package/tavol_*.deb)
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"
[ "$(dpkg-deb -f "$deb" Section)" = sound ] || { echo "$deb: section is not sound" >&2; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || { echo "$deb: no computed dependencies" >&2; exit 1; }
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/tavol" -h 2>/dev/null | grep -qxF 'usage: tavol [options] <input.wav> [-o output.flac]'
warnings=$(zcat "$root/usr/share/man/man1/tavol.1.gz" | groff -man -Tutf8 -ww 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "$deb: manual page: $warnings" >&2; exit 1; }
"$root/usr/bin/tavol" -q demo/demo.wav -o "$scratch/unpacked.flac"
flac -t -s "$scratch/unpacked.flac"

step "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVOL_BUILD_TESTS=ON \
    -DTAVOL_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/sanitize -j "$jobs" --output-on-failure

step "ThreadSanitizer build and the threaded tests"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVOL_BUILD_TESTS=ON \
    -DTAVOL_SANITIZE_THREAD=ON >/dev/null
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
    ctest --test-dir build/tsan -j "$jobs" --output-on-failure \
    -R 'Pipeline|ThreadedRuns|ThreadedFailures|Workers|StreamEncoder|Decoder\.|DamagedStream|Verify|ManyFiles'

step "clang build and tests"
CXX=clang++ cmake -S . -B build/clang -DCMAKE_BUILD_TYPE=Release -DTAVOL_BUILD_TESTS=ON >/dev/null
cmake --build build/clang -j "$jobs"
ctest --test-dir build/clang -j "$jobs" --output-on-failure
no_fused_multiply_add objdump build/clang/libtavol.a

step "ARM64 cross build, pinned outputs under qemu-aarch64"
# Only the program and the pinned-output check: no test framework for ARM64.
# CTest runs the check through the emulator that the toolchain file names.
cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=Release -DTAVOL_BUILD_PINNED=ON >/dev/null
cmake --build build/aarch64 -j "$jobs"
# The check prints the kernel levels it ran, and fails below the portable one.
TAVOL_REQUIRE_KERNELS=portable ctest --test-dir build/aarch64 -V |
    grep -E '^[0-9]+: (kernel levels|FAIL|[0-9]+ passed)'
no_fused_multiply_add aarch64-linux-gnu-objdump build/aarch64/libtavol.a

if [ -f fuzz/CMakeLists.txt ] && [ -f fuzz/run_all.sh ] && command -v clang++ >/dev/null; then
    step "Fuzzers (short bounded runs)"
    CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVOL_BUILD_FUZZ=ON >/dev/null
    cmake --build build/fuzz -j "$jobs"
    bash fuzz/run_all.sh build/fuzz
fi
step "all tests passed"
