#!/usr/bin/env bash
# Runs the Windows build's endpoint validation program under Wine, in the build's own Wine prefix,
# and checks that it exits 0 after printing exactly "all tests passed" with the CR LF line end of
# Windows text mode.
set -euo pipefail
build_dir="$(cd "$1" && pwd)"
wine="$(sed -n 's/^KORVEL_WINE64:FILEPATH=//p' "$build_dir/CMakeCache.txt")"
if [ -z "$wine" ] || [ ! -x "$wine" ]; then
    echo "no wine64 configured in $build_dir" >&2
    exit 1
fi
output="$(mktemp)"
errors="$(mktemp)"
trap 'rm -f "$output" "$errors"' EXIT
status=0
bash "$(dirname "${BASH_SOURCE[0]}")/../tests/wine-run.sh" "$wine" "$build_dir/wineprefix" \
    "$build_dir/console/korvel-endpoint-check.exe" >"$output" 2>"$errors" || status=$?
if [ "$status" -ne 0 ]; then
    echo "korvel-endpoint-check.exe exited with $status; its error output:" >&2
    cat "$errors" >&2
    exit 1
fi
if ! cmp -s "$output" <(printf 'all tests passed\r\n'); then
    echo "korvel-endpoint-check.exe printed instead:" >&2
    od -c "$output" >&2
    exit 1
fi
echo "korvel-endpoint-check.exe: all tests passed (CR LF), exit code 0"
