#!/usr/bin/env bash
# Native builds with g++ (Debug) and clang (Release), warnings as errors, and
# every ctest test: both runner paths, the driver in both modes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
for compiler in g++:Debug clang++:Release; do
  cxx=${compiler%%:*}
  type=${compiler##*:}
  build=$root/build/ci-host-$cxx-$type
  CXX=$cxx cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$type" \
    -DBUSINESS_UID_HOLDER_WERROR=ON -DBUSINESS_UID_HOLDER_BUILD_BENCHMARKS=ON
  cmake --build "$build" -j "$(nproc)"
  ctest --test-dir "$build" --output-on-failure -j 2
done
