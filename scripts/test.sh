#!/usr/bin/env bash
# test.sh [<stage> | --list]
# Installs what is missing, then builds and runs the whole test suite:
#   1. an optimised GCC build with -Werror: every test, then each benchmark once, briefly;
#   2. a Clang build with AddressSanitizer and UndefinedBehaviorSanitizer: every test;
#   3. a Clang build with ThreadSanitizer: the suites of threaded components;
#   4. the libFuzzer targets, each for a short fixed time;
#   5. a Windows cross build (mingw-w64) with -Werror: its suites and the program under Wine,
#      then the driver module and the WASAPI capture on Wine's audio, fed by a PulseAudio server.
# Before the builds, the formatting of every source and each folder's includes are checked; after the sanitizer build,
# clang-tidy's checks run on its compile database.
# With a stage named, runs that stage alone, after the builds it needs (which are incremental);
# --list prints the stages. Prints the wall time of each step, then PASS or FAIL, and exits
# non-zero on failure (2 for an unknown stage).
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

# once <name> <command...>: a step that several stages need, run by the first of them only.
declare -A steps_done=()
once() {
    [ -n "${steps_done[$1]:-}" ] && return
    step "$@"
    steps_done[$1]=1
}

asan_build() {
    once "sanitizer build (clang, asan+ubsan)" clang_build build/asan address
}

windows_build() {
    once "windows cross configure (mingw-w64)" configure build/windows \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/x86_64-w64-mingw32.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DKORVEL_WERROR=ON
    once "windows cross build (mingw-w64)" cmake --build build/windows -j "$jobs"
}

# The stages in the order of the whole run, each with what --list says of it.
stages=(format release benchmarks asan tidy tsan fuzz windows wine-audio windows-program)
declare -A stage_descriptions=(
    [format]="the formatting of every source (clang-format), and what each folder includes"
    [release]="the optimised GCC build with -Werror, every test"
    [benchmarks]="the optimised GCC build, each benchmark once, briefly"
    [asan]="the Clang build with ASan and UBSan, every test"
    [tidy]="clang-tidy's checks on the ASan build's compile database"
    [tsan]="the Clang build with TSan, the suites of threaded components"
    [fuzz]="the libFuzzer targets, each for a short fixed time"
    [windows]="the Windows cross build (mingw-w64) with -Werror, its suites under Wine"
    [wine-audio]="the Windows cross build, the driver on Wine's audio, one at a time"
    [windows-program]="the Windows cross build, the endpoint validation program under Wine"
)

stage_format() {
    step "formatting (clang-format)" bash scripts/check-style.sh format
    step "include rules (docs/conventions.md)" bash scripts/check-style.sh includes
}

stage_release() {
    once "release build (gcc)" release_build
    step "release tests" ctest --test-dir build/release --no-tests=error --output-on-failure \
        -j "$jobs"
}

stage_benchmarks() {
    once "release build (gcc)" release_build
    step "benchmarks" bash scripts/run-benchmarks.sh build/release
}

stage_asan() {
    asan_build
    step "asan+ubsan tests" \
        env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build/asan --no-tests=error --output-on-failure -j "$jobs"
}

stage_tidy() {
    asan_build
    step "static analysis (clang-tidy)" bash scripts/check-style.sh tidy build/asan
}

stage_tsan() {
    step "thread sanitizer build (clang)" clang_build build/tsan thread \
        --target korvel_threaded_tests
    step "tsan tests" env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir build/tsan --no-tests=error --output-on-failure -j "$jobs" -L threaded
}

stage_fuzz() {
    step "fuzzers" bash scripts/run-fuzzers.sh build/fuzz
}

stage_windows() {
    windows_build
    step "windows tests (wine64)" ctest --test-dir build/windows --no-tests=error \
        --output-on-failure -j "$jobs" --timeout 300 -LE wine_audio
}

# One at a time and in full: they measure real-time behaviour, and print the tap-to-press latency.
stage_wine_audio() {
    windows_build
    step "windows driver on wine audio (wine64, pulseaudio)" ctest --test-dir build/windows \
        --no-tests=error -V -L wine_audio
}

stage_windows_program() {
    windows_build
    step "windows program (wine64)" bash scripts/check-windows-program.sh build/windows
}

list_stages() {
    local stage
    for stage in "${stages[@]}"; do
        printf '  %-16s %s\n' "$stage" "${stage_descriptions[$stage]}"
    done
}

if (($# > 1)); then
    echo "usage: $0 [<stage> | --list]" >&2
    exit 2
fi
case "${1:-}" in
"") selected=("${stages[@]}") ;;
--list)
    echo "Stages of scripts/test.sh (none named: all of them, in this order):"
    list_stages
    exit 0
    ;;
*)
    if [ -z "${stage_descriptions[$1]:-}" ]; then
        echo "no stage $1; the stages are:" >&2
        list_stages >&2
        exit 2
    fi
    selected=("$1")
    ;;
esac

step "install dependencies" bash scripts/install-deps.sh
step "sanitizer symbolizer" export_symbolizer
for stage in "${selected[@]}"; do
    "stage_${stage//-/_}"
done

print_step_times
if (($# == 0)); then
    echo "PASS: every test stage passed"
else
    echo "PASS: the $1 stage passed"
fi
