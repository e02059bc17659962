#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   build/test   plain build: the app, all tests, the benchmarks (built, not run); its tests include
#                the Debian package, packed from this tree by cpack and checked (label package)
#   build/asan   AddressSanitizer + UndefinedBehaviorSanitizer (clang): every test but the concurrency,
#                real-time and end-to-end ones, plus the fuzz targets for a bounded time
#   build/tsan   ThreadSanitizer: the concurrency tests, the only ones it builds
# Tests that need a display start their own Xvfb. Only the end-to-end tests (label e2e) get a second
# run after a failure: they drive a real window by synthetic input on a bare X server, where an event
# can be lost under load. Every other test fails the run on its first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Line tables are all a failing test's stack trace needs; full debug information makes every
# file that includes JUCE a third slower to compile.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
       "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# The precompiled JUCE headers are cached as well as the files that use them.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

configure_and_build() {
    local dir=$1 target=$2; shift 2
    cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "${flags[@]}" "$@" > "$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" --target "$target"
}

mkdir -p build
status=0

run_tests() {
    local dir=$1 jobs=$2; shift 2
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" "$@" || status=1
}

run_e2e_tests() {
    ctest --test-dir "$1" --output-on-failure --no-tests=error --repeat until-pass:2 -L e2e || status=1
}

echo "== plain build"
configure_and_build build/test all -DHALVARIN_BUILD_BENCH=ON
# Most cases wait on real time (servers, decoders, clocks): three at once keep two cores busy.
run_tests build/test 3 -LE e2e
run_e2e_tests build/test

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
CC=clang-14 CXX=clang++-14 configure_and_build build/asan all -DHALVARIN_SANITIZER=address
run_tests build/asan 3 -LE 'concurrency|e2e|realtime'

echo "== ThreadSanitizer"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
configure_and_build build/tsan halvarin_tests -DHALVARIN_SANITIZER=thread -DHALVARIN_BUILD_APP=OFF
# The thread sanitizer's own work keeps a core busy per case.
run_tests build/tsan 2 -L 'concurrency|soak'

exit $status
