#!/usr/bin/env bash
# Smoke run of the runner benchmarks on glibc, on both runner paths, and of
# the Python subprocess.run peer: a few calls per figure, times not judged.
# Every call checks its results, so a broken runner or peer makes a
# benchmark stop with an error, its program exit 1 and this step fail; so
# does a figure without samples.  The callers' memory is 0, 256 and 1024 MiB
# here rather than the table's 4 GiB: writing every page costs seconds per
# GiB in a virtual machine and is done by each of the three programs, while
# the smaller sizes already run every row and show the trend.
#
# First the table printer is checked on made-up figures whose verdicts are
# known (scripts/bench/test_benchmark_table.py): that each verdict follows
# from the ratios it prints, at and past each bound, and that a figure
# without samples or a benchmark that erred fails the table.
#
#   scripts/ci/70-benchmarks.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 0 ] || { echo "usage: $0" >&2; exit 2; }
# Debian's python3, which install-deps.sh installs: a python3 earlier on PATH
# (pyenv's shims on these machines) is not one that install-deps.sh provides.
python=/usr/bin/python3

echo "--- the table printer's check"
"$python" "$root/scripts/bench/test_benchmark_table.py"

# The benchmarks of the release preset (clang, Release), which step 10
# builds with its tests: here they are made only where that build is not.
build=$root/build/release
results=$root/build/ci-benchmarks/results
heap_mib=0,256,1024
smoke=(--calls=5 --limit-calls=3 --heap-calls=5 --heap-mib="$heap_mib"
       --samples-dir="$results/samples")
cmake --preset release > /dev/null
cmake --build "$build" -j "$(nproc)" --target business_uid_holder_benchmark \
  business_uid_holder_benchmark_poll_fallback
rm -rf "$results"
mkdir -p "$results/samples"
for variant in pidfd poll-fallback; do
  program=$build/benchmarks/business_uid_holder_benchmark
  [ "$variant" = poll-fallback ] && program=${program}_poll_fallback
  echo "--- $variant"
  "$program" "${smoke[@]}" \
    --benchmark_out="$results/$variant-1.json" --benchmark_out_format=json
done
echo "--- python3 subprocess.run"
"$python" "$root/scripts/bench/benchmark_python_peer.py" \
  --fixture="$build/benchmarks/business_uid_holder_bench_fixture" \
  --calls=5 --heap-mib="$heap_mib" --samples-dir="$results/samples" \
  --report="$results/python-peer-1.json"

# The table checks that every figure has samples and none erred; its goal
# verdicts mean nothing after so few calls on a shared machine.  The figure
# is drawn too, so that a broken gnuplot script shows here.
"$python" "$root/scripts/bench/benchmark_table.py" "$results" --heap-mib="$heap_mib" \
  --svg="$results/caller-memory.svg" --smoke
