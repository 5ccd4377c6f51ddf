#!/usr/bin/env bash
# wine-run.sh <wine64> <prefix> <program.exe> [arguments...]
# Runs a program of the Windows cross build under Wine in the build's own Wine prefix, quietly.
# The first run creates the prefix; CTest starts many runs at once, so the creation is locked.
set -euo pipefail
wine="$1"
export WINEPREFIX="$2"
export WINEDEBUG=-all
shift 2
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            "$wine" wineboot --init >/dev/null 2>&1
        fi
    ) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"
