# Shared by the build scripts: the repository root, the job count and a checked step runner.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc 2>/dev/null || echo 2)"
cd "$root"

# step <name> <command...>: runs the command and stops the script with a FAIL line when it fails.
step() {
    local name="$1"
    shift
    echo "==> $name"
    if ! "$@"; then
        echo "FAIL: $name"
        exit 1
    fi
}

# configure <build dir> <cmake options...>
configure() {
    local dir="$1"
    shift
    cmake -S "$root" -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
}
