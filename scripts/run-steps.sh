#!/usr/bin/env bash
# Runs the steps under scripts/ci/ in order of name, for scripts/test-all.sh,
# and appends "passed NAME" or "failed NAME" for each to RESULTS.
#   scripts/run-steps.sh RESULTS [WORD]...   only the steps whose names contain a word
#   scripts/run-steps.sh --list [WORD]...    only print those steps' paths
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
results=$1
shift

selected=()
for step in "$root"/scripts/ci/*.sh; do
  name=$(basename "$step" .sh)
  if [ $# -gt 0 ]; then
    wanted=no
    for word in "$@"; do [[ "$name" == *"$word"* ]] && wanted=yes; done
    [ "$wanted" = yes ] || continue
  fi
  selected+=("$step")
done
if [ "$results" = --list ]; then
  printf '%s\n' "${selected[@]}"
  exit 0
fi

# A step with a line "# prepare-in-background" has its builds made as
# "bash STEP prepare" in the background of the steps before it, at a lower
# priority: they take the processors that those steps leave idle (their
# tests wait for time limits, and the emulated machines for their guests,
# much of the time).  The preparations run one after another, in the steps'
# order, so that the first step to need one is not kept waiting by a later
# one's.  A step waits for its own, shows what it printed, and then finds
# the builds done; where the preparation failed, the step makes them again
# and says why.
mkdir -p "$root/build"
prepared=()
for step in "${selected[@]}"; do
  if grep -qx '# prepare-in-background' "$step"; then
    prepared+=("$step")
    rm -f "$root/build/prepare-$(basename "$step" .sh).status"
  fi
done
chain=
if [ ${#prepared[@]} -gt 0 ]; then
  (
    for step in "${prepared[@]}"; do
      name=$(basename "$step" .sh)
      prepare_status=0
      nice -n 10 bash "$step" prepare > "$root/build/prepare-$name.log" 2>&1 || prepare_status=$?
      echo "$prepare_status" > "$root/build/prepare-$name.status"
    done
  ) &
  chain=$!
fi

for step in "${selected[@]}"; do
  name=$(basename "$step" .sh)
  if grep -qx '# prepare-in-background' "$step"; then
    echo "=== preparing step $name (started in the background with the first step)"
    status_file=$root/build/prepare-$name.status
    while [ ! -f "$status_file" ] && kill -0 "$chain" 2>/dev/null; do sleep 1; done
    cat "$root/build/prepare-$name.log"
    echo "=== preparing step $name ended with status $(cat "$status_file" 2>/dev/null || echo unknown)"
  fi
  echo "=== step $name"
  started=$(date +%s)
  if bash "$step"; then
    echo "passed $name" >> "$results"
    echo "=== step $name passed in $(( $(date +%s) - started )) s"
  else
    echo "failed $name" >> "$results"
    echo "=== step $name FAILED after $(( $(date +%s) - started )) s"
  fi
done
[ -z "$chain" ] || wait "$chain"
