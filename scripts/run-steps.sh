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
# tests wait for time limits much of the time).  The step itself waits for
# that, shows what it printed, and then finds the builds done; where the
# preparation failed, the step makes them again and says why.
mkdir -p "$root/build"
declare -A preparing
for step in "${selected[@]}"; do
  if grep -qx '# prepare-in-background' "$step"; then
    name=$(basename "$step" .sh)
    nice -n 10 bash "$step" prepare > "$root/build/prepare-$name.log" 2>&1 &
    preparing[$name]=$!
  fi
done

for step in "${selected[@]}"; do
  name=$(basename "$step" .sh)
  if [ -n "${preparing[$name]:-}" ]; then
    echo "=== preparing step $name (started in the background with the first step)"
    prepare_status=0
    wait "${preparing[$name]}" || prepare_status=$?
    cat "$root/build/prepare-$name.log"
    echo "=== preparing step $name ended with status $prepare_status"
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
