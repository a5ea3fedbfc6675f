#!/usr/bin/env bash
# Smoke run of the runner benchmarks on both runner paths: a few calls per
# figure, times not judged.  Every call checks the runner's results, so a
# broken runner makes a benchmark stop with an error, its program exit 1 and
# this step fail.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/ci-benchmarks
results=$build/results
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUSINESS_UID_HOLDER_WERROR=ON \
  -DBUSINESS_UID_HOLDER_BUILD_TESTS=OFF -DBUSINESS_UID_HOLDER_BUILD_BENCHMARKS=ON \
  -DBUSINESS_UID_HOLDER_FORCE_POLL_FALLBACK=OFF
cmake --build "$build" -j "$(nproc)" --target business_uid_holder_benchmark \
  business_uid_holder_benchmark_poll_fallback
rm -rf "$results"
mkdir -p "$results/samples"
for variant in pidfd poll-fallback; do
  program=$build/benchmarks/business_uid_holder_benchmark
  [ "$variant" = poll-fallback ] && program=${program}_poll_fallback
  echo "--- $variant"
  "$program" --calls=5 --limit-calls=3 --samples-dir="$results/samples" \
    --benchmark_out="$results/$variant-1.json" --benchmark_out_format=json
done
# The table checks that every figure has samples on both paths and none
# erred; its goal verdicts mean nothing after so few calls on a shared machine.
# Debian's python3, which install-deps.sh installs: a python3 earlier on PATH
# (pyenv's shims on these machines) is not one that install-deps.sh provides.
/usr/bin/python3 "$root/scripts/benchmark_table.py" "$results"
