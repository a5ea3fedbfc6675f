#!/usr/bin/env bash
# Runs the steps under scripts/ci/ in order of name, for scripts/test-all.sh
# (a step still waiting for its background preparation lets the ones after
# it go first: see below), and appends "passed NAME" or "failed NAME" for
# each to RESULTS.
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
# comes and its preparation is still running, the steps after it go first,
# one at a time, and the step runs as soon as its preparation has ended: it
# then shows what the preparation printed and finds the builds done.  Where
# the preparation failed, the step makes them again and says why.
#
# A step with a line "# after-preparations" starts only once every
# preparation has ended, and after the steps that waited for theirs: it uses
# what they build, or its figures would be measured beside a compiler.
mkdir -p "$root/build"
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

prepared() {  # prepared NAME: the step's preparation has ended (or it has none)
  [ -z "${preparing[$1]:-}" ] || [ -f "$root/build/prepare-$1.status" ]
}

run_step() {  # run_step PATH
  local step=$1 name started prepare_status
  name=$(basename "$step" .sh)
  if [ -n "${preparing[$name]:-}" ]; then
    echo "=== preparing step $name (started in the background with the first step)"
    prepared "$name" || wait "${preparing[$name]}" || true
    prepare_status=$(cat "$root/build/prepare-$name.status" 2>/dev/null || echo "unknown")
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
}

queue=("${selected[@]}")
waiting=()
while [ ${#queue[@]} -gt 0 ] || [ ${#waiting[@]} -gt 0 ]; do
  # A waiting step whose preparation has ended goes before the rest.
  ready=""
  for i in "${!waiting[@]}"; do
    if prepared "$(basename "${waiting[$i]}" .sh)"; then
      ready=${waiting[$i]}
      unset 'waiting[i]'
      waiting=("${waiting[@]}")
      break
    fi
  done
  if [ -n "$ready" ]; then
    run_step "$ready"
    continue
  fi
  if [ ${#queue[@]} -eq 0 ]; then
    # Nothing else to run: the first waiting step waits for its preparation.
    ready=${waiting[0]}
    waiting=("${waiting[@]:1}")
    run_step "$ready"
    continue
  fi
  step=${queue[0]}
  name=$(basename "$step" .sh)
  if ! prepared "$name"; then
    echo "=== step $name waits for its preparation; the steps after it go first"
    waiting+=("$step")
    queue=("${queue[@]:1}")
    continue
  fi
  if grep -qx '# after-preparations' "$step"; then
    unfinished=()
    for other in "${!preparing[@]}"; do
      prepared "$other" || unfinished+=("$other")
    done
    if [ ${#unfinished[@]} -gt 0 ]; then
      echo "=== step $name waits for the preparation of ${unfinished[*]}"
      for other in "${unfinished[@]}"; do wait "${preparing[$other]}" || true; done
      continue  # the steps that waited for those run first
    fi
  fi
  queue=("${queue[@]:1}")
  run_step "$step"
done
