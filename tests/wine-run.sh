#!/usr/bin/env bash
# wine-run.sh <wine64> <prefix> <program.exe> [arguments...]
# Runs a program of the Windows cross build under Wine in the build's own Wine prefix, quietly.
# The first run creates the prefix; CTest starts many runs at once, so the creation is locked.
set -euo pipefail
wine="$1"
export WINEPREFIX="$2"
export WINEDEBUG=-all
# The wineserver keeps its socket folder, which outlives it, in TMPDIR: beside the prefix, not
# in the system's temporary folder. Every run of the prefix must name the same folder.
export TMPDIR="$WINEPREFIX.tmp"
shift 2
mkdir -p "$TMPDIR"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    (
        flock 9
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            "$wine" wineboot --init >/dev/null 2>&1
        fi
    ) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"
