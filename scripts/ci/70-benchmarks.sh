#!/usr/bin/env bash
# Smoke run of the runner benchmarks on both runner paths: a few calls per
# figure, times not judged.  Every call checks the runner's results, so a
# broken runner makes a benchmark stop with an error and this step fail.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/ci-benchmarks
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUSINESS_UID_HOLDER_WERROR=ON \
  -DBUSINESS_UID_HOLDER_BUILD_TESTS=OFF -DBUSINESS_UID_HOLDER_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "$(nproc)" --target business_uid_holder_benchmark \
  business_uid_holder_benchmark_poll_fallback
for program in business_uid_holder_benchmark business_uid_holder_benchmark_poll_fallback; do
  echo "--- $program"
  "$build/benchmarks/$program" --calls=5 --limit-calls=3 \
    --benchmark_out="$build/$program.json" --benchmark_out_format=json
done
# The table's own checks: every figure present on both paths, none in error.
python3 "$root/scripts/benchmark_table.py" "$build/business_uid_holder_benchmark.json" \
  "$build/business_uid_holder_benchmark_poll_fallback.json"
