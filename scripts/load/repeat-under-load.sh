#!/usr/bin/env bash
# Runs a test set many times in a row while busy loops, two for each core
# by default, compete with it for every core, to show that it does not fail
# now and then.  Not a CI step: a check to make once after a change that
# could make a test depend on timing or on the emulators.
#
#   scripts/load/repeat-under-load.sh N preset PRESET [CTEST ARGUMENT]...
#       ctest --preset PRESET --repeat until-fail:N (a built native preset)
#   scripts/load/repeat-under-load.sh N target TARGET [RUNS]
#       every run of scripts/runs.tsv on TARGET (or those whose names the
#       regular expression RUNS matches) N times over, where the harness
#       runs them: under qemu-user, natively, and on an emulated machine in
#       one boot
#   scripts/load/repeat-under-load.sh N command COMMAND [ARGUMENT]...
#       the command N times, each run to its end; fails if any run failed
#
# Exits with the test run's status.
# UNDER_LOAD_HOGS sets the number of busy loops (default: twice the cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
usage() {
  echo "usage: $0 N preset PRESET [CTEST ARGUMENT]... | N target TARGET [RUNS] |" \
    "N command COMMAND [ARGUMENT]..." >&2
  exit 2
}
[ $# -ge 3 ] || usage
rounds=$1
kind=$2
shift 2
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || usage

loops=()
stop_loops() { [ ${#loops[@]} -eq 0 ] || kill "${loops[@]}" 2>/dev/null || true; }
trap stop_loops EXIT
hogs=${UNDER_LOAD_HOGS:-$((2 * $(nproc)))}
[[ "$hogs" =~ ^[0-9]+$ ]] || usage
for _ in $(seq "$hogs"); do
  (while :; do :; done) &
  loops+=($!)
done
echo "repeat-under-load: $rounds rounds, ${#loops[@]} busy loops beside them"

started=$SECONDS
status=0
case "$kind" in
  preset) ctest --preset "$1" --repeat "until-fail:$rounds" "${@:2}" || status=$? ;;
  target)
    HARNESS_ROUNDS=$rounds HARNESS_RUNS=${2:-} /usr/bin/python3 scripts/harness run "$1" || status=$? ;;
  command)
    failures=0
    for run in $(seq "$rounds"); do
      run_started=$SECONDS
      if "$@"; then
        echo "repeat-under-load: run $run of $rounds passed in $((SECONDS - run_started)) s"
      else
        echo "repeat-under-load: run $run of $rounds FAILED after $((SECONDS - run_started)) s"
        failures=$((failures + 1))
      fi
    done
    echo "repeat-under-load: $((rounds - failures)) of $rounds runs passed"
    [ "$failures" -eq 0 ] || status=1 ;;
  *) usage ;;
esac
echo "repeat-under-load: status $status after $((SECONDS - started)) s"
exit "$status"
