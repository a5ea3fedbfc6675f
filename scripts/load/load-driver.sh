#!/usr/bin/env bash
# Runs the driver's normal pass back to back while two busy loops compete
# for the CPUs, and reports how many passes succeeded and by how much the
# timed-out scenarios overshot their limit.
#   scripts/load/load-driver.sh            30 runs
#   LOAD_RUNS=5 scripts/load/load-driver.sh
# Exits 0 only when every run passed.  Set BUILD_DIR to change the build,
# VORLANE_PROCESS_TEST_TIMEOUT_MS to change the scenario limit.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
judge=$root/scripts/harness/judge_driver.py
build=${BUILD_DIR:-$root/build/load-driver}
runs=${LOAD_RUNS:-30}
limit=${VORLANE_PROCESS_TEST_TIMEOUT_MS:-200}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DBUSINESS_UID_HOLDER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target business_uid_holder_process_test -j "$(nproc)" >/dev/null
driver=$build/driver/business_uid_holder_process_test

work_root=$(mktemp -d)
transcript=$(mktemp)
errors=$(mktemp)
hogs=()
cleanup() {
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work_root" "$transcript" "$errors"
}
trap cleanup EXIT

cores=$(nproc)
for _ in $(seq "$cores"); do
  sh -c 'while :; do :; done' &
  hogs+=($!)
done

passes=0
worst=""
worst_overshoot=-1000000
for run in $(seq "$runs"); do
  status=0
  VORLANE_PROCESS_TEST_WORK_ROOT=$work_root VORLANE_PROCESS_TEST_TIMEOUT_MS=$limit \
    "$driver" >"$transcript" 2>"$errors" || status=$?
  if verdict=$(/usr/bin/python3 "$judge" normal "exit $status" "$transcript" "$errors" --limit "$limit" \
                 --work-root "$work_root"); then
    passes=$((passes + 1))
  else
    echo "run $run FAILED:"
    sed 's/^/  /' <<< "$verdict"
  fi
  # The scenarios that end at the limit: overshoot is elapsed minus limit.
  while read -r name ms; do
    overshoot=$((ms - limit))
    if [ "$overshoot" -gt "$worst_overshoot" ]; then
      worst_overshoot=$overshoot
      worst="$name in run $run (${ms} ms)"
    fi
  done < <(sed -nE 's/^(owned-writer|escaped-writer-timeout|flood): ([0-9]+)ms PASS$/\1 \2/p' "$transcript")
done

echo "load: $passes/$runs passes with $cores busy loops; limit $limit ms;" \
  "largest overshoot $worst_overshoot ms: $worst"
[ "$passes" -eq "$runs" ]
