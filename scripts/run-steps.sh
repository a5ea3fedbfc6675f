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

for step in "$root"/scripts/ci/*.sh; do
  name=$(basename "$step" .sh)
  if [ $# -gt 0 ]; then
    wanted=no
    for word in "$@"; do [[ "$name" == *"$word"* ]] && wanted=yes; done
    [ "$wanted" = yes ] || continue
  fi
  if [ "$results" = --list ]; then
    echo "$step"
    continue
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
