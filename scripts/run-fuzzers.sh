#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short fixed time; any crash,
# sanitizer report or leak fails the run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build_dir="$1"
seconds="${KORVEL_FUZZ_SECONDS:-30}"

export_symbolizer
# A UBSan report names the whole call chain, as ASan's do.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

configure "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=fuzzer \
    -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build "$build_dir" -j "$jobs"

shopt -s nullglob
for program in "$build_dir"/fuzz/fuzz_*; do
    [ -x "$program" ] || continue
    name="$(basename "$program")"
    corpus="$build_dir/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    echo "--- $name (${seconds}s)"
    "$program" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
        "$corpus" "${seeds[@]}"
done
