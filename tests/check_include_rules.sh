#!/usr/bin/env bash
# check_include_rules.sh <repository>: the include check of scripts/check-style.sh, on a small tree
# made here with the repository's own table and CMakeLists.txt files. Each case changes one thing
# in a fresh copy of that tree, and the check must accept it or refuse it, naming the fault.
set -euo pipefail
repository="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/korvel-include-rules.XXXXXX")"
trap 'rm -rf "$work"' EXIT
base="$work/base"
# The case's copy; what lies beside it in $work is outside the tree.
tree="$work/main"
failures=0

# append <file> <line...>: lines at the end of a file (made with its folder if there is none).
append() {
    local file="$1"
    shift
    mkdir -p "$(dirname "$file")"
    printf '%s\n' "$@" >>"$file"
}

# header <path> <include...>: a file that includes the others.
header() {
    local path="$1" include
    shift
    mkdir -p "$(dirname "$path")"
    : >"$path"
    for include in "$@"; do
        append "$path" "#include \"$include\""
    done
}

# records_row_last: the table with the records header's row after its folder's, so that the
# longest row, not the first, has to win.
# shellcheck disable=SC2016,SC2317 # the backticks are the table's; try runs it
records_row_last() {
    local row='^| `driver/control_api/control_api_records\.h`'
    sed -i -e "\\#$row#{h;d}" -e '\#^| `driver/control_api/` #G' docs/conventions.md
    append driver/control_api/control_api_records.h '#include "common/logger.h"'
}

# row_names <row> <target>: the table's row for <row> naming <target> alone.
# shellcheck disable=SC2016,SC2317 # the backticks are the table's; try runs it
row_names() {
    local cell='`'"$1"'`'
    sed -i "s#^| $cell | [^|]* |#| $cell | \`$2\` |#" docs/conventions.md
}

# extra_folder <target> [<CMake line>]: a source in platform/extra/, a row for that folder naming
# the target, and the line at the end of platform/CMakeLists.txt.
# shellcheck disable=SC2317 # try runs it
extra_folder() {
    local row="| \`platform/extra/\` | \`$1\` | nothing |"
    sed -i "/^| \`platform\/posix\/\` /i$row" docs/conventions.md
    header platform/extra/extra.cpp
    [ $# -lt 2 ] || append platform/CMakeLists.txt "$2"
}

# try <passes|fails> <case> <text the refusal must print> <command...>: the check on a fresh copy
# of the base tree, changed by the command (run at the copy's root).
try() {
    local expected="$1" name="$2" text="$3" outcome=0 output
    shift 3
    rm -rf "$tree"
    cp -a "$base" "$tree"
    (cd "$tree" && "$@")
    output="$(bash "$repository/scripts/check-style.sh" includes "$tree" 2>&1)" || outcome=$?
    if [ "$expected" = passes ] && [ "$outcome" -ne 0 ]; then
        echo "FAIL: $name: refused: $output"
        failures=$((failures + 1))
    elif [ "$expected" = fails ] && { [ "$outcome" -eq 0 ] || [[ "$output" != *"$text"* ]]; }; then
        echo "FAIL: $name: expected a refusal naming \"$text\", got (exit $outcome): $output"
        failures=$((failures + 1))
    fi
}

mkdir -p "$base/docs"
cp "$repository/docs/conventions.md" "$base/docs/"
(cd "$repository" && find . \( -path ./third_party -o -path './build*' -o -path ./.git \) -prune \
    -o -name CMakeLists.txt -exec cp --parents {} "$base" \;)
cd "$base"
header platform/win_base.h
header platform/simulated_audio/simulated_audio_endpoints.h platform/win_base.h
header common/logger.h platform/win_base.h
header driver/util/printf_text.h common/logger.h
header driver/util/printf_text.cpp driver/util/printf_text.h
header driver/control_api/control_api_records.h
header driver/control_api/http_server.h driver/control_api/control_api_records.h
header driver/config/config_validation.h driver/control_api/control_api_records.h
header driver/runtime/device_provider.h driver/util/printf_text.h driver/control_api/http_server.h
header tests/support/os/temp_dir.h driver/runtime/device_provider.h \
    platform/simulated_audio/simulated_audio_endpoints.h
cd "$work"
header driver/runtime/device_provider.h

try passes "each folder includes what it may use; tests, in any folder, any project header" "" true
try passes "its own folder, beside the including file" "" \
    append driver/util/printf_text.cpp '#include "printf_text.h"'
try passes "an include of no file of the tree is left to the compiler" "" \
    append driver/util/printf_text.cpp '#include "driver/runtime/missing.h"' '#include <vector>'
try passes "a relative include that leads out of the tree" "" \
    append driver/util/printf_text.cpp '#include "../../../driver/runtime/device_provider.h"'

upward="driver/util/printf_text.cpp: includes driver/runtime/device_provider.h"
for directive in '#include "driver/runtime/device_provider.h"' \
    '#include <driver/runtime/device_provider.h>' '#include "../runtime/device_provider.h"' \
    '#include "./../util/../runtime/device_provider.h"' \
    '#include "../../../main/driver/runtime/device_provider.h"' \
    '#  include "driver/runtime/device_provider.h"' \
    $'\t#\tinclude <driver/runtime/device_provider.h>'; do
    try fails "an upward include, written $directive" "$upward" \
        append driver/util/printf_text.cpp "$directive"
done
try fails "a subfolder of an allowed folder" \
    "common/logger.h: includes platform/simulated_audio/simulated_audio_endpoints.h" \
    append common/logger.h '#include "platform/simulated_audio/simulated_audio_endpoints.h"'
try fails "a subfolder of its own folder" \
    "platform/win_base.h: includes platform/simulated_audio/simulated_audio_endpoints.h" \
    append platform/win_base.h '#include "platform/simulated_audio/simulated_audio_endpoints.h"'
try fails "a source in a folder with no row" "driver/newdir/x.cpp: its folder has no row" \
    append driver/newdir/x.cpp '#include "common/logger.h"'
try fails "configuration includes the server, not only its records" \
    "driver/config/config_validation.h: includes driver/control_api/http_server.h" \
    append driver/config/config_validation.h '#include "driver/control_api/http_server.h"'
records="driver/control_api/control_api_records.h: includes common/logger.h"
try fails "a file's own row is stricter than its folder's" "$records" \
    append driver/control_api/control_api_records.h '#include "common/logger.h"'
try fails "a file's own row is stricter than its folder's, listed after it" "$records" \
    records_row_last

# shellcheck disable=SC2016 # the backticks are the table's
try fails "a row that allows a folder its targets do not link" \
    "driver/control_api/: allows driver/util/, which korvel_driver_control_api does not link" \
    sed -i '/^| `driver\/control_api\/` /s/`core\/`/`driver\/util\/`, &/' docs/conventions.md
try fails "a target that links what its row does not allow" \
    "driver/util/: korvel_driver_util links korvel_core" \
    append driver/util/CMakeLists.txt 'target_link_libraries(korvel_driver_util PRIVATE korvel_core)'
try fails "what a target links PUBLIC comes with it" \
    "driver/log/: korvel_driver_log links korvel_core" \
    append driver/util/CMakeLists.txt 'target_link_libraries(korvel_driver_util PUBLIC korvel_core)'
try fails "a row that names a target no CMakeLists.txt defines" \
    "driver/util/: korvel_driver_utils is defined by no CMakeLists.txt" \
    row_names driver/util/ korvel_driver_utils
# A row that borrows the target of another folder, and with it that target's links: the row, the
# target and the folder that defines it.
for borrowed in "audio/ korvel_detection detection/" \
    "driver/bindings_patcher/ korvel_driver_log driver/log/" \
    "driver/control_api/control_api_records.h korvel_driver_util driver/util/"; do
    read -r row target home <<<"$borrowed"
    try fails "the $row row names $target, of another folder" \
        "$row: $target is defined in ${home}CMakeLists.txt, not by ${row%/*}/CMakeLists.txt, and" \
        row_names "$row" "$target"
done
try passes "a row for files that its target, of the folder above, adds with target_sources" "" \
    extra_folder korvel_platform 'target_sources(korvel_platform PRIVATE extra/extra.cpp)'
try passes "a row for files that its target, of the folder above, lists after its name" "" \
    extra_folder korvel_platform_extra 'add_library(korvel_platform_extra STATIC extra/extra.cpp)'
extra="platform/extra/: korvel_platform is defined in platform/CMakeLists.txt, not by"
try fails "a row for files that its target, of another folder, does not build" "$extra" \
    extra_folder korvel_platform
# shellcheck disable=SC2016 # the variable is CMake's
try fails "a row for files that its target adds only through a variable" "$extra" \
    extra_folder korvel_platform 'target_sources(korvel_platform PRIVATE extra/${name}.cpp)'
try fails "a tree without rules" "no include rules" sed -i d docs/conventions.md

[ "$failures" -eq 0 ] && echo "include rules: every case as expected"
exit $((failures > 0))
