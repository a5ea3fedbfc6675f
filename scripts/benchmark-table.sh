#!/usr/bin/env bash
# Builds the runner benchmarks (Release, in build/benchmark-table), runs the
# pidfd build and then the poll-fallback build, and prints one table of the
# figures with their ratios to a bare fork + exec + waitpid.
#
#   scripts/benchmark-table.sh [--calls=N] [--limit-calls=N] [benchmark options]
#
# Defaults: 400 calls per quick figure, 200 per figure that lasts 150 ms or
# more a call; a full run takes about five minutes.  The raw JSON reports and
# console logs stay in build/benchmark-table/results.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/benchmark-table
results=$build/results

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DBUSINESS_UID_HOLDER_BUILD_TESTS=OFF -DBUSINESS_UID_HOLDER_BUILD_BENCHMARKS=ON \
  -DBUSINESS_UID_HOLDER_FORCE_POLL_FALLBACK=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target business_uid_holder_benchmark \
  business_uid_holder_benchmark_poll_fallback >/dev/null

mkdir -p "$results"
for variant in pidfd poll_fallback; do
  program=$build/benchmarks/business_uid_holder_benchmark
  [ "$variant" = poll_fallback ] && program=${program}_poll_fallback
  echo "running $variant ..." >&2
  if ! "$program" "$@" --benchmark_out="$results/$variant.json" \
       --benchmark_out_format=json >"$results/$variant.log" 2>&1; then
    cat "$results/$variant.log" >&2
    echo "the $variant benchmarks failed" >&2
    exit 1
  fi
done

python3 "$root/scripts/benchmark_table.py" "$results/pidfd.json" "$results/poll_fallback.json"
