#!/usr/bin/env bash
# Builds the Debian package: a Release build in build/release (the tree scripts/run.sh uses),
# packed by CPack into build/package/halvarin_VERSION_ARCH.deb and checked as the test
# command checks it (files, control fields, dependencies, desktop entry, unit, lintian).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build/release
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DHALVARIN_BUILD_TESTS=OFF -DHALVARIN_BUILD_BENCH=OFF \
      -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
cmake --build "$build" --target Halvarin

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
mkdir -p build/package
bash tests/package/check-package.sh "$build" "$version" build/package
