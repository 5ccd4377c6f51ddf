# Shared by the build scripts: the repository root, the job count (KORVEL_JOBS, or one job per
# core), a checked and timed step runner, the build configuration and the sanitizers' symbolizer.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${KORVEL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
cd "$root"

step_times=()

# step <name> <command...>: runs the command, prints its wall time, and stops the script with a
# FAIL line when it fails.
step() {
    local name="$1"
    shift
    echo "==> $name"
    local start=$SECONDS
    if ! "$@"; then
        echo "FAIL: $name (after $((SECONDS - start)) s)"
        print_step_times
        exit 1
    fi
    local took=$((SECONDS - start))
    step_times+=("$(printf '%-40s %5d s' "$name" "$took")")
    echo "<== $name: $took s"
}

# print_step_times: the wall time of each step so far and of the whole script.
print_step_times() {
    echo "Wall time:"
    printf '  %s\n' "${step_times[@]}"
    printf '  %-40s %5d s\n' "whole run" "$SECONDS"
}

# configure <build dir> <cmake options...>
configure() {
    local dir="$1"
    shift
    cmake -S "$root" -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
}

# export_symbolizer: points every sanitizer at the llvm-symbolizer of the clang in use (Debian's
# llvm-14 package), so that a report names functions and source lines; fails when there is none.
export_symbolizer() {
    local clang_path symbolizer=""
    if clang_path="$(readlink -f "$(command -v clang)")"; then
        symbolizer="$(dirname "$clang_path")/llvm-symbolizer"
    fi
    if [ ! -x "$symbolizer" ]; then
        echo "no llvm-symbolizer beside clang (${clang_path:-clang not found})"
        return 1
    fi
    # Each sanitizer reads its own variable, and UBSan's too where UBSan runs inside ASan or TSan.
    export ASAN_SYMBOLIZER_PATH="$symbolizer" TSAN_SYMBOLIZER_PATH="$symbolizer" \
        UBSAN_SYMBOLIZER_PATH="$symbolizer"
}
