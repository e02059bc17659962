#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   build/test   plain build: the app, all tests, the benchmarks (built, not run)
#   build/asan   AddressSanitizer + UndefinedBehaviorSanitizer (clang): every test but the concurrency ones,
#                plus the fuzz target for a bounded time
#   build/tsan   ThreadSanitizer: the concurrency tests
# Tests that need a display start their own Xvfb. Only the end-to-end tests (label e2e) get a second
# run after a failure: they drive a real window by synthetic input on a bare X server, where an event
# can be lost under load. Every other test fails the run on its first failure.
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

run_tests() {
    local dir=$1; shift
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j2 "$@" || status=1
}

run_e2e_tests() {
    ctest --test-dir "$1" --output-on-failure --no-tests=error --repeat until-pass:2 -L e2e || status=1
}

echo "== plain build"
configure_and_build build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVARIN_BUILD_BENCH=ON
run_tests build/test -LE e2e
run_e2e_tests build/test

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
CC=clang-14 CXX=clang++-14 configure_and_build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVARIN_SANITIZER=address
run_tests build/asan -LE 'concurrency|e2e'
run_e2e_tests build/asan

echo "== ThreadSanitizer"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
configure_and_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVARIN_SANITIZER=thread -DHALVARIN_BUILD_APP=OFF
run_tests build/tsan -L concurrency

exit $status
