#!/usr/bin/env bash
# Installs the Debian packages that Korvel builds and tests with; does nothing when all of them
# are present. Needs root (or sudo) only when something is missing.
#   install-deps.sh [test]  everything the test command needs (the default);
#   install-deps.sh run     only what building the main program with GCC needs.
set -euo pipefail

profile="${1:-test}"
run_packages=(
    cmake ninja-build pkg-config g++
    libcpp-httplib-dev nlohmann-json3-dev libkissfft-dev
)
# llvm-14 brings the llvm-symbolizer that the sanitizers need to name functions in a report;
# clang-14 only recommends it.
test_packages=(
    "${run_packages[@]}"
    clang libclang-rt-14-dev llvm-14 clang-format clang-tidy
    # git lists the tracked sources for the formatting check; procps's pgrep finds the processes
    # of a Windows test that went silent, for its report.
    git procps
    libgtest-dev libgmock-dev libbenchmark-dev
    # The Windows cross build and its tests: mingw-w64 with the posix thread model, GoogleTest's
    # sources for the cross compiler, and Wine to run the programs.
    mingw-w64 g++-mingw-w64-x86-64-posix googletest wine64
    # A PulseAudio server of the tests' own, which plays sounds into Wine's audio capture.
    pulseaudio pulseaudio-utils
)
case "$profile" in
    run) packages=("${run_packages[@]}") ;;
    test) packages=("${test_packages[@]}") ;;
    *)
        echo "usage: $0 [test|run]" >&2
        exit 2
        ;;
esac

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
