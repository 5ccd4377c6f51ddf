#!/usr/bin/env bash
# check-style.sh format            : every C++ source (the tracked ones in a checkout) is formatted
#                                    as .clang-format says.
# check-style.sh tidy <build dir>  : clang-tidy's checks (.clang-tidy) on every project source of
#                                    the build's compile database.
# Third-party sources are left out of both.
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

case "${1:-}" in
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
    echo "usage: check-style.sh format | tidy <build dir>"
    exit 2
    ;;
esac
