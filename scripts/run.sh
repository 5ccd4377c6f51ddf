#!/usr/bin/env bash
# Installs what is missing, builds the main program in an optimised build and runs it. Tests and
# benchmarks are not configured, so the test libraries are not needed.
# Prints PASS or FAIL and exits non-zero on failure.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
program=korvel-endpoint-check

build_program() {
    configure build/program -DCMAKE_BUILD_TYPE=Release -DKORVEL_WERROR=ON \
        -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCH=OFF -DKORVEL_BUILD_FUZZ=OFF \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ &&
        cmake --build build/program -j "$jobs" --target "$program"
}

step "install dependencies" bash scripts/install-deps.sh run
step "build $program" build_program
step "run $program" "build/program/console/$program"
echo "PASS: $program"
