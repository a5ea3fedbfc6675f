#!/usr/bin/env bash
# fetch-first
# Smoke run of the runner benchmarks on both runner paths, on glibc and on
# x86_64 bionic, and of the Python subprocess.run peer: a few calls per
# figure, times not judged.  Every call checks its results, so a broken
# runner or peer makes a benchmark stop with an error, its program exit 1
# and this step fail; so does a figure without samples.  The callers' memory
# is 0, 256 and 1024 MiB here rather than the table's 4 GiB: writing every
# page costs seconds per GiB in a virtual machine and is done by each of the
# five programs, while the smaller sizes already run every row and show the
# trend.
#
# The bionic programs are static, linked against Android 13's libc.a with
# the toolchain of scripts/android/bionic-toolchain.sh (made by an earlier
# step; it returns at once when up to date), and built at API 28 with Google
# Benchmark from Debian's sources (scripts/bench/bionic-bench-build.sh).
# Where the Android kits are not beside the checkout, that part says so and
# is skipped.
#
#   scripts/ci/70-benchmarks.sh          the smoke run
#   scripts/ci/70-benchmarks.sh fetch    only make the bionic part's toolchain
#                                        and download Google Benchmark's sources
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
case "${1:-}" in
  ""|fetch) ;;
  *) echo "usage: $0 [fetch]" >&2; exit 2 ;;
esac

# bionic_toolchain [fetch]: 0 when ready, 3 when the kits are missing.
bionic_toolchain() {
  local status=0
  bash "$root/scripts/android/bionic-toolchain.sh" "$@" || status=$?
  case "$status" in
    0|3) return "$status" ;;
    *) echo "benchmarks: scripts/android/bionic-toolchain.sh $* failed" >&2; exit 1 ;;
  esac
}

if [ "${1:-}" = fetch ]; then
  if bionic_toolchain fetch; then
    bash "$root/scripts/bench/bionic-bench-build.sh" fetch
  else
    echo "benchmarks: nothing to fetch for bionic: the Android kits are missing"
  fi
  exit 0
fi

build=$root/build/ci-benchmarks
bionic_build=$root/build/ci-benchmarks-bionic
results=$build/results
heap_mib=0,256,1024
smoke=(--calls=5 --limit-calls=3 --heap-calls=5 --heap-mib="$heap_mib"
       --samples-dir="$results/samples")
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
  "$program" "${smoke[@]}" \
    --benchmark_out="$results/$variant-1.json" --benchmark_out_format=json
done
# Debian's python3, which install-deps.sh installs: a python3 earlier on PATH
# (pyenv's shims on these machines) is not one that install-deps.sh provides.
python=/usr/bin/python3
echo "--- python3 subprocess.run"
"$python" "$root/scripts/bench/benchmark_python_peer.py" \
  --fixture="$build/benchmarks/business_uid_holder_bench_fixture" \
  --calls=5 --heap-mib="$heap_mib" --samples-dir="$results/samples" \
  --report="$results/python-peer-1.json"

echo "--- bionic"
if bionic_toolchain; then
  bash "$root/scripts/bench/bionic-bench-build.sh" build "$bionic_build"
  # The pidfd program at Android 13's SDK level, so that the runner asks for
  # a pidfd there (it refuses to run below 31).
  for variant in bionic-pidfd bionic-poll-fallback; do
    program=$bionic_build/benchmarks/business_uid_holder_benchmark
    [ "$variant" = bionic-poll-fallback ] && program=${program}_poll_fallback
    echo "--- $variant"
    BUSINESS_UID_HOLDER_TEST_SDK_LEVEL=33 "$program" "${smoke[@]}" \
      --benchmark_out="$results/$variant-1.json" --benchmark_out_format=json
  done
else
  echo "the Android kits are not beside this checkout" > "$results/bionic-skipped.txt"
  echo "benchmarks: bionic skipped: $(cat "$results/bionic-skipped.txt")"
fi

# The table checks that every figure has samples and none erred; its goal
# verdicts mean nothing after so few calls on a shared machine.  The figure
# is drawn too, so that a broken gnuplot script shows here.
"$python" "$root/scripts/bench/benchmark_table.py" "$results" --heap-mib="$heap_mib" \
  --svg="$results/caller-memory.svg" --smoke
