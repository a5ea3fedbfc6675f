#!/usr/bin/env bash
# Builds the runner benchmarks (Release, in build/benchmark-table), runs the
# pidfd build and the poll-fallback build in alternating rounds, so that both
# see the same load on a shared machine, and prints one table of the pooled
# figures with their ratios to a bare fork + exec + waitpid.
#
#   scripts/benchmark-table.sh [--calls=N] [--limit-calls=N] [--rounds=R]
#
# --calls (default 400) and --limit-calls (default 200, for the figures that
# last 150 ms or more a call) are totals per figure and runner path, split
# evenly over the rounds (default 4).  A full run takes about five minutes on
# an idle two-core machine.  The JSON reports, console logs and per-call
# samples stay in build/benchmark-table/results.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/benchmark-table
results=$build/results

calls=400
limit_calls=200
rounds=4
for argument in "$@"; do
  case "$argument" in
    --calls=*) calls=${argument#*=} ;;
    --limit-calls=*) limit_calls=${argument#*=} ;;
    --rounds=*) rounds=${argument#*=} ;;
    *) echo "usage: $0 [--calls=N] [--limit-calls=N] [--rounds=R]" >&2; exit 2 ;;
  esac
done
per_round=$(( (calls + rounds - 1) / rounds ))
limit_per_round=$(( (limit_calls + rounds - 1) / rounds ))

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DBUSINESS_UID_HOLDER_BUILD_TESTS=OFF -DBUSINESS_UID_HOLDER_BUILD_BENCHMARKS=ON \
  -DBUSINESS_UID_HOLDER_FORCE_POLL_FALLBACK=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target business_uid_holder_benchmark \
  business_uid_holder_benchmark_poll_fallback >/dev/null

rm -rf "$results"
mkdir -p "$results/samples"
for round in $(seq 1 "$rounds"); do
  for variant in pidfd poll-fallback; do
    program=$build/benchmarks/business_uid_holder_benchmark
    [ "$variant" = poll-fallback ] && program=${program}_poll_fallback
    echo "round $round/$rounds: $variant ..." >&2
    if ! "$program" --calls="$per_round" --limit-calls="$limit_per_round" \
         --samples-dir="$results/samples" \
         --benchmark_out="$results/$variant-$round.json" --benchmark_out_format=json \
         >"$results/$variant-$round.log" 2>&1; then
      cat "$results/$variant-$round.log" >&2
      echo "the $variant benchmarks failed" >&2
      exit 1
    fi
  done
done

echo "load average now: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
# Debian's python3 (scripts/install-deps.sh all), as in scripts/ci/70-benchmarks.sh.
/usr/bin/python3 "$root/scripts/benchmark_table.py" "$results"
