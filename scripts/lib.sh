# Shared by the scripts: configure and build one tree.
# usage: build_tree <dir> <target|all> [cmake -D options...]
# The options are applied on every call, so a tree configured by an older script takes them too.
build_tree() {
    local dir=$1 target=$2
    shift 2
    local launcher=()
    if command -v ccache >/dev/null 2>&1; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    local quiet=()
    if [[ -f "$dir/build.ninja" ]]; then
        quiet=(--log-level=WARNING)
    fi
    cmake -S . -B "$dir" -G Ninja "${quiet[@]}" "${launcher[@]}" "$@"
    if [[ "$target" == all ]]; then
        cmake --build "$dir"
    else
        cmake --build "$dir" --target "$target"
    fi
}

# The Release tree (build/): the tool, its end-to-end and browser tests, and the benchmarks. The
# unit tests are built and run in the sanitizer trees of scripts/test.
release_options=(-DCMAKE_BUILD_TYPE=Release -DQUARVEL_UNIT_TESTS=OFF)

jobs() { nproc 2>/dev/null || echo 2; }
