#!/usr/bin/env bash
# Runs each benchmark program of a build once, briefly, so that none of them rots.
# The numbers are printed for reading; nothing is asserted about them.
set -euo pipefail
build_dir="$1"
shopt -s nullglob
for program in "$build_dir"/bench/bench_*; do
    [ -x "$program" ] || continue
    echo "--- $(basename "$program")"
    "$program" --benchmark_min_time=0.05
done
