#!/usr/bin/env bash
# The program exactly as scripts/run.sh builds it: only the vendrel target,
# in a clean build folder of its own. The build compiles through ccache as
# every build of this checkout does, so what the test build has compiled is
# taken from the cache, not compiled again. The tests that start it need
# everything it reads at run time to be inside it, so nothing may be put
# beside it but the watcher of its outside commands, a program of its own
# that links no Qt (without it the program watches them itself, at the cost
# of loading all its libraries for each).
#
# Arguments: <source folder> <build folder to (re)create>
set -euo pipefail

source_dir=$1
build_dir=$2

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# On a shared machine the build keeps to four jobs unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
rm -rf "$build_dir"
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVENDREL_BUILD_TESTS=OFF \
    >"$build_dir.configure.log" 2>&1 || { cat "$build_dir.configure.log" >&2; fail "configure"; }
cmake --build "$build_dir" --target vendrel >"$build_dir.build.log" 2>&1 ||
    { tail -50 "$build_dir.build.log" >&2; fail "build"; }
rm -f "$build_dir.configure.log" "$build_dir.build.log"
[[ -x "$build_dir/vendrel" ]] || fail "no program at $build_dir/vendrel"
[[ ! -e "$build_dir/assets" ]] || fail "the build put an assets folder beside the program"
watch="$build_dir/vendrel-command-watch"
[[ -f "$watch" && -x "$watch" ]] || fail "no watcher program at $watch"
libraries=$(ldd "$watch") || fail "ldd $watch"
if grep -v -E '^\s*(linux-vdso\.so|/lib[^ ]*/ld-linux|libc\.so|libstdc\+\+\.so|libm\.so|libgcc_s\.so)' <<<"$libraries" | grep -q .; then
    fail "the watcher program links more than the C and C++ libraries: $libraries"
fi
echo "run script build: $build_dir/vendrel"
