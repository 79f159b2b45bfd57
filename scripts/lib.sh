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
    # A tree configured by another compiler is configured afresh (CMake cannot switch in place).
    local arg want=""
    for arg in "$@"; do
        [[ "$arg" == -DCMAKE_CXX_COMPILER=* ]] && want=${arg#*=}
    done
    if [[ -n "$want" && -f "$dir/CMakeCache.txt" ]]; then
        local have
        have=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
        if [[ "$(basename "$have")" != "$want" ]]; then
            rm -rf "$dir"
        fi
    fi
    local quiet=()
    if [[ -f "$dir/build.ninja" ]]; then
        quiet=(--log-level=WARNING)
    fi
    cmake -S . -B "$dir" -G Ninja "${quiet[@]}" "${launcher[@]}" "$@"
    local targets=()
    if [[ "$target" != all ]]; then
        targets=(--target "$target")
    fi
    # The compilers allocate through glibc's malloc; with its heap on transparent huge pages
    # (where the kernel offers them on request) a compile takes a fifth less CPU time, most of
    # it page faults that no longer happen.
    GLIBC_TUNABLES="glibc.malloc.hugetlb=1${GLIBC_TUNABLES:+:$GLIBC_TUNABLES}" \
        cmake --build "$dir" "${targets[@]}"
}

# Every tree is built by clang 19: it compiles this code in half the time g++ 12 takes under the
# sanitizers (a quarter less in Release), and its libFuzzer serves the fuzz targets.
clang_options=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19)

# The Release tree (build/): the tool, its end-to-end and browser tests, and the benchmarks. The
# unit tests are built and run in the sanitizer trees of scripts/test.
release_options=("${clang_options[@]}" -DCMAKE_BUILD_TYPE=Release -DQUARVEL_UNIT_TESTS=OFF)

jobs() { nproc 2>/dev/null || echo 2; }
