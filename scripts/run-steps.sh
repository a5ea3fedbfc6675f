#!/usr/bin/env bash
# Runs the steps under scripts/ci/ in order of name, for scripts/test-all.sh,
# and appends "passed NAME", "skipped NAME: WHY" or "failed NAME" for each to
# RESULTS.  A step that cannot run here says why on a last line "skipped:
# WHY" and exits with the harness's skip status (python3 scripts/harness
# skip "WHY" does both).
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
# "bash STEP prepare" in the background from the first step on, at a lower
# priority: they take the processors that the steps in front leave idle
# (their tests wait for time limits much of the time).  When the step's turn
# comes it waits for its preparation, shows what the preparation printed and
# finds the builds done; where the preparation failed, the step makes them
# again and says why.  Once the step waits for its preparation, nothing runs
# in front of it any more: what is left of the preparation goes back to the
# ordinary priority, which beside busy processors (four CPU hogs) it would
# otherwise hardly get.
mkdir -p "$root/build"
# renice_tree PID: PID and every process below it, at priority 0
renice_tree() {
  local child
  renice -n 0 -p "$1" > /dev/null 2>&1 || true
  for child in $(pgrep -P "$1"); do renice_tree "$child"; done
}
declare -A preparing
for step in "${selected[@]}"; do
  if grep -qx '# prepare-in-background' "$step"; then
    name=$(basename "$step" .sh)
    rm -f "$root/build/prepare-$name.status"
    ( status=0
      nice -n 10 bash "$step" prepare > "$root/build/prepare-$name.log" 2>&1 || status=$?
      echo "$status" > "$root/build/prepare-$name.status" ) &
    preparing[$name]=$!
  fi
done

# await_preparation NAME: waits for the step's preparation, if it has one,
# and shows what it printed.
await_preparation() {
  local name=$1 waited
  [ -n "${preparing[$name]:-}" ] || return 0
  echo "=== preparing step $name (started in the background with the first step)"
  waited=$(date +%s)
  renice_tree "${preparing[$name]}"
  wait "${preparing[$name]}" || true
  echo "=== waited $(( $(date +%s) - waited )) s for the preparation of $name"
  cat "$root/build/prepare-$name.log"
  echo "=== preparing step $name ended with status" \
    "$(cat "$root/build/prepare-$name.status" 2>/dev/null || echo unknown)"
}

skipped_status=$(/usr/bin/python3 "$root/scripts/harness" skip-status)
# run_step STEP: runs it and records how it ended.
run_step() {
  local name started status=0 took why
  name=$(basename "$1" .sh)
  echo "=== step $name"
  started=$(date +%s)
  # No "|| true" here: it would put its own status in PIPESTATUS.
  bash "$1" 2>&1 | tee "$root/build/step-$name.out"
  status=${PIPESTATUS[0]}
  took=$(( $(date +%s) - started ))
  if [ "$status" -eq 0 ]; then
    echo "passed $name" >> "$results"
    echo "=== step $name passed in $took s"
  elif [ "$status" -eq "$skipped_status" ]; then
    why=$(sed -n 's/^skipped: //p' "$root/build/step-$name.out" | tail -n 1)
    echo "skipped $name: ${why:-(it gave no reason)}" >> "$results"
    echo "=== step $name skipped: ${why:-(it gave no reason)}"
  else
    echo "failed $name" >> "$results"
    echo "=== step $name FAILED after $took s"
  fi
}

# A step with a line "# beside-the-step-before" runs at the same time as the
# step before it: it spends most of its time waiting (a minute-long driver
# run), which the step before it fills.  It starts once both preparations
# are done, and its output goes to build/step-NAME.log, which is shown, with
# how it ended, once both steps have ended.
i=0
while [ "$i" -lt ${#selected[@]} ]; do
  step=${selected[$i]}
  beside=""
  if [ $((i + 1)) -lt ${#selected[@]} ] &&
     grep -qx '# beside-the-step-before' "${selected[$((i + 1))]}"; then
    beside=${selected[$((i + 1))]}
  fi
  await_preparation "$(basename "$step" .sh)"
  if [ -n "$beside" ]; then
    beside_name=$(basename "$beside" .sh)
    await_preparation "$beside_name"
    run_step "$beside" > "$root/build/step-$beside_name.log" 2>&1 &
    beside_pid=$!
  fi
  run_step "$step"
  if [ -n "$beside" ]; then
    wait "$beside_pid" || true
    echo "=== (step $beside_name ran beside $(basename "$step" .sh))"
    cat "$root/build/step-$beside_name.log"
    i=$((i + 1))
  fi
  i=$((i + 1))
done
