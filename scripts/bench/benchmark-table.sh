#!/usr/bin/env bash
# Builds the runner benchmarks (Release, in build/benchmark-table), runs the
# pidfd build, the poll-fallback build and the Python subprocess.run peer in
# alternating rounds, so that all see the same load on a shared machine, and
# prints the tables of the pooled figures (scripts/bench/benchmark_table.py):
# ratios to a bare fork + exec + waitpid, and, from callers holding written
# memory, the runner beside posix_spawn + waitpid, fork + exec + waitpid and
# subprocess.run, with the goal's verdicts judged on the ratios printed.
#
#   scripts/bench/benchmark-table.sh [--calls=N] [--limit-calls=N] [--heap-calls=N]
#                              [--heap-mib=LIST] [--rounds=R] [--no-python-peer]
#
# --calls (default 400), --limit-calls (default 200, for the figures that
# last 150 ms or more a call) and --heap-calls (default 200, for each caller
# memory size in --heap-mib, default 0,1024,4096) are totals per figure and
# runner path, split evenly over the rounds (default 4).  Each program holds
# one size at a time.  The Python peer runs where python3 is found, unless
# --no-python-peer.  A full run takes many minutes on a two-core machine,
# much of it writing 5 GiB in every program of every round.  The JSON
# reports, console logs, per-call samples, the pooled figures
# (figures.json, which benchmark_table.py --figures prints again) and the
# machine's load before and after each program (load.txt) stay in
# build/benchmark-table/results, with caller-memory.svg: the caller-memory
# table as a figure, drawn by gnuplot (scripts/bench/benchmark_figure.gp).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/benchmark-table
results=$build/results

calls=400
limit_calls=200
heap_calls=200
heap_mib=0,1024,4096
rounds=4
python_peer=yes
for argument in "$@"; do
  case "$argument" in
    --calls=*) calls=${argument#*=} ;;
    --limit-calls=*) limit_calls=${argument#*=} ;;
    --heap-calls=*) heap_calls=${argument#*=} ;;
    --heap-mib=*) heap_mib=${argument#*=} ;;
    --rounds=*) rounds=${argument#*=} ;;
    --no-python-peer) python_peer=no ;;
    *) echo "usage: $0 [--calls=N] [--limit-calls=N] [--heap-calls=N] [--heap-mib=LIST]" \
            "[--rounds=R] [--no-python-peer]" >&2; exit 2 ;;
  esac
done
# Checked first, so that a missing gnuplot does not waste a long run.
if ! command -v gnuplot >/dev/null; then
  echo "gnuplot not found (scripts/install-deps.sh all installs it)" >&2
  exit 1
fi
per_round=$(( (calls + rounds - 1) / rounds ))
limit_per_round=$(( (limit_calls + rounds - 1) / rounds ))
heap_per_round=$(( (heap_calls + rounds - 1) / rounds ))

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DBUSINESS_UID_HOLDER_BUILD_TESTS=OFF -DBUSINESS_UID_HOLDER_BUILD_BENCHMARKS=ON \
  -DBUSINESS_UID_HOLDER_FORCE_POLL_FALLBACK=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target business_uid_holder_benchmark \
  business_uid_holder_benchmark_poll_fallback >/dev/null

rm -rf "$results"
mkdir -p "$results/samples"
if [ "$python_peer" = no ]; then
  echo "not asked for (--no-python-peer)" >"$results/python-peer-skipped.txt"
elif [ ! -x /usr/bin/python3 ]; then
  echo "python3 not found" >"$results/python-peer-skipped.txt"
fi
variants=(pidfd poll-fallback python)
load() {  # load LABEL: one line of /proc/loadavg in load.txt
  echo "$1 $(cut -d' ' -f1-3 /proc/loadavg)" >>"$results/load.txt"
}
for round in $(seq 1 "$rounds"); do
  for variant in "${variants[@]}"; do
    log=$results/$variant-$round.log
    if [ "$variant" = python ]; then
      [ -e "$results/python-peer-skipped.txt" ] && continue
      load "$variant-$round-start"
      echo "round $round/$rounds: python3 subprocess.run ..." >&2
      if ! /usr/bin/python3 "$root/scripts/bench/benchmark_python_peer.py" \
           --fixture="$build/benchmarks/business_uid_holder_bench_fixture" \
           --calls="$heap_per_round" --heap-mib="$heap_mib" \
           --samples-dir="$results/samples" --report="$results/python-peer-$round.json" \
           >"$log" 2>&1; then
        cat "$log" >&2
        echo "the python3 subprocess.run peer failed" >&2
        exit 1
      fi
      load "$variant-$round-end"
      continue
    fi
    program=$build/benchmarks/business_uid_holder_benchmark
    [ "$variant" = poll-fallback ] && program=${program}_poll_fallback
    load "$variant-$round-start"
    echo "round $round/$rounds: $variant ..." >&2
    if ! "$program" --calls="$per_round" --limit-calls="$limit_per_round" \
         --heap-calls="$heap_per_round" --heap-mib="$heap_mib" \
         --samples-dir="$results/samples" \
         --benchmark_out="$results/$variant-$round.json" --benchmark_out_format=json \
         >"$log" 2>&1; then
      cat "$log" >&2
      echo "the $variant benchmarks failed" >&2
      exit 1
    fi
    load "$variant-$round-end"
  done
done

echo "load average now: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
# Debian's python3 (scripts/install-deps.sh all): a python3 earlier on PATH
# (pyenv's shims on these machines) is not one that install-deps.sh provides.
/usr/bin/python3 "$root/scripts/bench/benchmark_table.py" "$results" --heap-mib="$heap_mib" \
  --svg="$results/caller-memory.svg"
