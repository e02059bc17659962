#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   build/test   plain build: the app, all tests, the benchmarks (built, not run)
#   build/asan   AddressSanitizer + UndefinedBehaviorSanitizer (clang): every test but the concurrency ones,
#                plus the fuzz target for a bounded time
#   build/tsan   ThreadSanitizer: the concurrency tests
# Tests that need a display start their own Xvfb. Outside the ThreadSanitizer run a failed test gets
# one more run: the end-to-end tests drive a real window by synthetic input on a bare X server,
# where a click can be lost under load.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

configure_and_build() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" > "$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir"
}

mkdir -p build
status=0

echo "== plain build"
configure_and_build build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVARIN_BUILD_BENCH=ON
ctest --test-dir build/test --output-on-failure --no-tests=error --repeat until-pass:2 || status=1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
CC=clang-14 CXX=clang++-14 configure_and_build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVARIN_SANITIZER=address
ctest --test-dir build/asan --output-on-failure --no-tests=error --repeat until-pass:2 -LE concurrency || status=1

echo "== ThreadSanitizer"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
configure_and_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVARIN_SANITIZER=thread -DHALVARIN_BUILD_APP=OFF
ctest --test-dir build/tsan --output-on-failure --no-tests=error -L concurrency || status=1

exit $status
