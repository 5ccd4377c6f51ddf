#!/usr/bin/env bash
# Installs what is missing, builds the main program in an optimised build and runs it.
# Prints PASS or FAIL and exits non-zero on failure.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
program=korvel-endpoint-check

step "install dependencies" bash scripts/install-deps.sh
step "build $program" configure build/release -DCMAKE_BUILD_TYPE=Release -DKORVEL_WERROR=ON \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
step "build $program" cmake --build build/release -j "$jobs" --target "$program"
step "run $program" "build/release/console/$program"
echo "PASS: $program"
