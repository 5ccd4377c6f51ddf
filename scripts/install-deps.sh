#!/usr/bin/env bash
# Installs the Debian packages that Korvel builds and tests with; does nothing when all of them
# are present. Needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
    cmake ninja-build pkg-config g++ clang libclang-rt-14-dev clang-format
    libcpp-httplib-dev nlohmann-json3-dev libkissfft-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    # The Windows cross build and its tests: mingw-w64 with the posix thread model, GoogleTest's
    # sources for the cross compiler, and Wine to run the programs.
    mingw-w64 g++-mingw-w64-x86-64-posix googletest wine64
)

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
