#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite:
#   1. an optimised GCC build with -Werror: every test, then each benchmark once, briefly;
#   2. a Clang build with AddressSanitizer and UndefinedBehaviorSanitizer: every test;
#   3. a Clang build with ThreadSanitizer: the suites of threaded components;
#   4. the libFuzzer targets, each for a short fixed time;
#   5. a Windows cross build (mingw-w64) with -Werror: its suites and the program under Wine,
#      then the driver module and the WASAPI capture on Wine's audio, fed by a PulseAudio server.
# Before the builds, the formatting of every source is checked; after the sanitizer build,
# clang-tidy's checks run on its compile database.
# Prints the wall time of each step, then PASS or FAIL, and exits non-zero on failure.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# clang_build <build dir> <sanitizer> [<cmake --build options>...]
clang_build() {
    local dir="$1" sanitizer="$2"
    shift 2
    configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_WERROR=ON \
        -DKORVEL_SANITIZE="$sanitizer" -DKORVEL_BUILD_BENCH=OFF \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ &&
        cmake --build "$dir" -j "$jobs" "$@"
}

release_build() {
    configure build/release -DCMAKE_BUILD_TYPE=Release -DKORVEL_WERROR=ON \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ &&
        cmake --build build/release -j "$jobs"
}

step "install dependencies" bash scripts/install-deps.sh
step "sanitizer symbolizer" export_symbolizer
step "formatting (clang-format)" bash scripts/check-style.sh format

step "release build (gcc)" release_build
step "release tests" ctest --test-dir build/release --no-tests=error --output-on-failure -j "$jobs"
step "benchmarks" bash scripts/run-benchmarks.sh build/release

step "sanitizer build (clang, asan+ubsan)" clang_build build/asan address
step "asan+ubsan tests" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan --no-tests=error --output-on-failure -j "$jobs"
step "static analysis (clang-tidy)" bash scripts/check-style.sh tidy build/asan

step "thread sanitizer build (clang)" clang_build build/tsan thread --target korvel_threaded_tests
step "tsan tests" env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/tsan --no-tests=error --output-on-failure -j "$jobs" -L threaded

step "fuzzers" bash scripts/run-fuzzers.sh build/fuzz

step "windows cross configure (mingw-w64)" configure build/windows \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/x86_64-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKORVEL_WERROR=ON
step "windows cross build (mingw-w64)" cmake --build build/windows -j "$jobs"
step "windows tests (wine64)" ctest --test-dir build/windows --no-tests=error --output-on-failure \
    -j "$jobs" --timeout 300 -LE wine_audio
# One at a time and in full: they measure real-time behaviour, and print the tap-to-press latency.
step "windows driver on wine audio (wine64, pulseaudio)" ctest --test-dir build/windows \
    --no-tests=error -V -L wine_audio
step "windows program (wine64)" bash scripts/check-windows-program.sh build/windows

print_step_times
echo "PASS: every test stage passed"
