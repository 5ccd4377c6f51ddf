#!/usr/bin/env bash
# check-style.sh format            : every tracked C++ source is formatted as .clang-format says.
# check-style.sh tidy <build dir>  : clang-tidy's checks (.clang-tidy) on every project source of
#                                    the build's compile database.
# Third-party sources are left out of both.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

case "${1:-}" in
format)
    git ls-files -z -- '*.cpp' '*.h' ':!:third_party/*' |
        xargs -0 clang-format --dry-run -Werror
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
