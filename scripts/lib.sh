# Shared by the scripts: configure (once) and build one tree.
# usage: build_tree <dir> <target|all> [cmake -D options...]
build_tree() {
    local dir=$1 target=$2
    shift 2
    local launcher=()
    if command -v ccache >/dev/null 2>&1; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    if [[ ! -f "$dir/build.ninja" ]]; then
        cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@"
    fi
    if [[ "$target" == all ]]; then
        cmake --build "$dir"
    else
        cmake --build "$dir" --target "$target"
    fi
}

jobs() { nproc 2>/dev/null || echo 2; }
