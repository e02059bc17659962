#!/usr/bin/env bash
# Builds the app and the fault soak in the plain build (build/test, configured as scripts/test.sh
# does when it is not there yet) and runs the soak: the headless monitor on many live sources,
# each knocked down one fault at a time, its recoveries and its memory, descriptors and threads
# reported. Arguments go to the soak after --check-flat --warm-up 5 (32 sources for 20 minutes
# after 5 minutes of warm-up under the same faults, by default):
#   scripts/fault-soak.sh                                      # 32 sources, 5 + 20 minutes, growth checked
#   scripts/fault-soak.sh --minutes 10 --seed 42               # another length, a schedule again
#   scripts/fault-soak.sh --sources 8 --no-check-flat          # growth reported only
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=build/test

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

if [[ ! -f $dir/build.ninja ]]; then
    mkdir -p build
    cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
          -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DHALVARIN_BUILD_BENCH=ON > "$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log"; exit 1; }
fi
cmake --build "$dir" --target Halvarin halvarin_fault_soak

exec "$dir/tests/soak/halvarin_fault_soak" --check-flat --warm-up 5 "$@"
