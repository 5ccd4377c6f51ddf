#!/usr/bin/env bash
# check-style.sh format            : every C++ source (the tracked ones in a checkout) is formatted
#                                    as .clang-format says.
# check-style.sh tidy <build dir>  : clang-tidy's checks (.clang-tidy) on every project source of
#                                    the build's compile database.
# check-style.sh includes [<tree>]  : every include of a project header from a source in a folder
#                                    that docs/conventions.md's table "What each folder may
#                                    include" names is one that the folder may use (the tree:
#                                    the repository by default).
# Third-party sources are left out of all three.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# in_checkout: whether the sources are this git checkout's own (git may be missing, or the
# sources a copy without .git, or the folder untracked inside another checkout).
in_checkout() {
    command -v git >/dev/null && [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]
}

# list_sources: the C++ sources, NUL-separated: the tracked ones in a checkout, and outside one the
# same set found on disk, without the folders a checkout ignores.
list_sources() {
    if in_checkout; then
        git ls-files -z -- '*.cpp' '*.h' ':!:third_party/*'
    else
        find . \( -path ./third_party -o -path './build*' -o -path ./.cache -o -path ./.git \) \
            -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -printf '%P\0' | LC_ALL=C sort -z
    fi
}

# include_rules: the table of docs/conventions.md, one line a row: the folder (or file) the row
# is for, then what it may include besides its own folder, each a folder ending in / or a file.
include_rules() {
    awk '/^## What each folder may include/ { on = 1; next } /^## / { on = 0 } on && /^\| `/' \
        docs/conventions.md | while IFS= read -r row; do
        grep -o '`[^`]*`' <<<"$row" | tr -d '`' | paste -sd ' ' -
    done
}

# rule_for <file> <rules>: the row whose folder or file is the longest match of the file.
rule_for() {
    local file="$1" best="" row subject
    while IFS= read -r row; do
        subject="${row%% *}"
        if [[ "$file" == "$subject" || ("$subject" == */ && "$file" == "$subject"*) ]] &&
            ((${#subject} > ${#best})); then
            best="$subject"
            rule="$row"
        fi
    done <<<"$2"
    [ -n "$best" ]
}

# may_include <header> <subject> <allowed...>: whether the header is in the subject's own folder
# or among what the row allows.
may_include() {
    local header="$1" subject="$2" allowed
    shift 2
    [[ "$subject" == */ && "$header" == "$subject"* ]] && return 0
    for allowed in "$@"; do
        [[ "$header" == "$allowed" || ("$allowed" == */ && "$header" == "$allowed"*) ]] &&
            return 0
    done
    return 1
}

check_includes() {
    local rules file header rule failed=0
    rules="$(include_rules)"
    if [ -z "$rules" ]; then
        echo "no include rules in $(pwd -P)/docs/conventions.md" >&2
        return 1
    fi
    mapfile -d '' sources < <(list_sources)
    if ! wait $! || [ ${#sources[@]} -eq 0 ]; then
        echo "no C++ sources listed under $(pwd -P)" >&2
        return 1
    fi
    for file in "${sources[@]}"; do
        rule_for "$file" "$rules" || continue
        # shellcheck disable=SC2086 # the row's words are its folder and what it may use
        set -- $rule
        while IFS= read -r header; do
            # Only the project's own headers: system and library headers are not its folders.
            [ -f "$header" ] || continue
            if ! may_include "$header" "$@"; then
                echo "$file: includes $header, which $1 may not use (docs/conventions.md)"
                failed=1
            fi
        done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
    done
    return "$failed"
}

case "${1:-}" in
includes)
    cd "${2:-$root}"
    check_includes
    ;;
format)
    mapfile -d '' sources < <(list_sources)
    # An empty list would pass unchecked, so a failed listing or one that found nothing fails.
    if ! wait $! || [ ${#sources[@]} -eq 0 ]; then
        echo "no C++ sources listed under $root" >&2
        exit 1
    fi
    clang-format --dry-run -Werror "${sources[@]}"
    ;;
tidy)
    build_dir="${2:?usage: check-style.sh tidy <build dir>}"
    run-clang-tidy -p "$build_dir" -j "$jobs" -quiet \
        "^$root/(audio|bench|common|console|core|detection|driver|fuzz|platform|tests)/" >"$build_dir/clang-tidy.log" 2>&1 || {
        grep -E "(warning|error):" "$build_dir/clang-tidy.log" | sort -u || true
        echo "clang-tidy reported the findings above (full output: $build_dir/clang-tidy.log)"
        exit 1
    }
    ;;
*)
    echo "usage: check-style.sh format | tidy <build dir> | includes [<tree>]"
    exit 2
    ;;
esac
