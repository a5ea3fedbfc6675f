#!/usr/bin/env bash
# Native builds with g++ (preset "debug") and clang (preset "release", with
# the benchmarks), warnings as errors, and every ctest test in each: both
# runner paths, the reliability suites, the stress run and the driver in both
# of its modes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
for preset in debug release; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset" --output-on-failure -j 2
done
