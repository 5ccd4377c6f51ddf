#!/usr/bin/env bash
# check_include_rules.sh <repository>: the include check of scripts/check-style.sh, on small trees
# made here with the repository's own rules: it accepts what each folder may include and refuses
# an upward include, an include of the server from configuration, and a tree without rules.
set -euo pipefail
repository="$1"
tree="$(mktemp -d "${TMPDIR:-/tmp}/korvel-include-rules.XXXXXX")"
trap 'rm -rf "$tree"' EXIT
failures=0

# header <path> <include...>: a header that includes the others.
header() {
    local path="$tree/$1" include
    shift
    mkdir -p "$(dirname "$path")"
    : >"$path"
    for include in "$@"; do
        echo "#include \"$include\"" >>"$path"
    done
}

# expect <passes|fails> <case> [<text the check must print>]
expect() {
    local outcome=0 output
    output="$(bash "$repository/scripts/check-style.sh" includes "$tree" 2>&1)" || outcome=$?
    if [ "$1" = passes ] && [ "$outcome" -ne 0 ]; then
        echo "FAIL: $2: refused: $output"
        failures=$((failures + 1))
    elif [ "$1" = fails ] && { [ "$outcome" -eq 0 ] || [[ "$output" != *"$3"* ]]; }; then
        echo "FAIL: $2: expected a refusal naming \"$3\", got (exit $outcome): $output"
        failures=$((failures + 1))
    fi
}

mkdir -p "$tree/docs"
cp "$repository/docs/conventions.md" "$tree/docs/"
header platform/win_base.h
header common/logger.h platform/win_base.h
header driver/util/printf_text.h common/logger.h
header driver/control_api/control_api_records.h
header driver/control_api/http_server.h driver/control_api/control_api_records.h
header driver/config/config_validation.h driver/control_api/control_api_records.h
header driver/runtime/device_provider.h driver/util/printf_text.h driver/control_api/http_server.h
expect passes "each folder includes what it may use, its own folder and a header outside the tree"
echo '#include "driver/runtime/missing.h"' >>"$tree/driver/util/printf_text.h"
expect passes "an include of no file of the tree is left to the compiler"

header driver/util/printf_text.h common/logger.h driver/runtime/device_provider.h
expect fails "an upward include" \
    "driver/util/printf_text.h: includes driver/runtime/device_provider.h, which driver/util/ may not use"
header driver/util/printf_text.h common/logger.h

header driver/config/config_validation.h driver/control_api/http_server.h
expect fails "configuration includes the server, not only its records" \
    "driver/config/config_validation.h: includes driver/control_api/http_server.h"
header driver/config/config_validation.h driver/control_api/control_api_records.h

header driver/control_api/control_api_records.h driver/util/printf_text.h
expect fails "a file's own row is stricter than its folder's" \
    "driver/control_api/control_api_records.h: includes driver/util/printf_text.h"
header driver/control_api/control_api_records.h

: >"$tree/docs/conventions.md"
expect fails "a tree without rules" "no include rules"

[ "$failures" -eq 0 ] && echo "include rules: every case as expected"
exit $((failures > 0))
