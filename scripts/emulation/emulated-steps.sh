#!/usr/bin/env bash
# What CI runs on the emulated machine of one architecture
# (scripts/emulation/emulated-machine.sh): the driver's normal pass and its
# production mode, each of which must end with exit status 0 and show exactly
# the expected PASS lines, in order; then the tests that need a real kernel.
#
#   scripts/emulation/emulated-steps.sh armv7|aarch64|i386 [normal] [production] [tests] [filters] [device] [again]
#
# "filters", only where named: the normal pass under each app seccomp
# filter of EMULATED_MACHINE_FILTERS (see emulated-machine.sh), which must
# show every line and end with exit status 0, or, for a control, be killed
# by SIGSYS.  "device", only where named: the programs of
# EMULATED_MACHINE_DEVICE_PROGRAMS in a root of Android's shape under the
# filters of each run of EMULATED_MACHINE_DEVICE_RUNS (see
# emulated-machine.sh), where each program must pass; each program's passed
# and skipped tests are printed, with every skip's reason.  "again", only
# where named: the normal pass and the tests of EMULATED_MACHINE_AGAIN_LABELS
# (and _TESTS) once more, last, with EMULATED_MACHINE_AGAIN_ENV's settings
# (see emulated-machine.sh), checked as the first ones.
# The steps named run in one boot (the production mode in the background of
# the others); none named, all three.  The machine's
# settings (EMULATED_MACHINE_BUILD, _ENV, _RUN, _LABELS, _TESTS and the rest)
# pass on to emulated-machine.sh, whose header describes them; the console
# logs checked here are the run's (WORK/RUN/console-*.log for a named run).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/emulation/run-settings.sh"
source "$root/scripts/driver-lines.sh"
usage="usage: $0 armv7|aarch64|i386 [normal] [production] [tests] [filters] [device] [again]"
arch=${1:?$usage}
shift
steps=" ${*:-normal production tests} "
for step in $steps; do
  case "$step" in
    normal|production|tests|filters|device|again) ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
work=${EMULATED_MACHINE_DIR:-$root/build/emulated/$arch}
export EMULATED_MACHINE_DIR=$work
logs=$work${run_name:+/$run_name}

# The driver's lines on the console: those between the plan's start and
# status lines, without kernel messages.
driver_lines() {
  sed -n '/^machine: starting the driver$/,/^machine: driver /p' "$1" |
    grep -v -e '^machine: ' -e '^init: ' -e '^\['
}

# check LABEL PATTERN... : each line must match the pattern at its place.
check() {
  local label=$1
  shift
  local transcript=$logs/console-$label.log
  check_driver_lines "$arch $label" <(driver_lines "$transcript") "$@" || return 1
  if ! grep -qx 'machine: driver exit status 0' "$transcript"; then
    echo "$arch $label: the driver did not end with exit status 0" >&2
    return 1
  fi
  echo "$arch $label: all $# lines PASS, exit status 0"
}

timed() {
  local started=$SECONDS status=0
  "$@" || status=$?
  echo "$arch: '${*:2}' took $((SECONDS - started)) s"
  return "$status"
}

# One boot for every step named (emulated-machine.sh's "steps" mode, where
# the production mode runs in the background of the rest); its console is
# split into one transcript per step, console-STEP.log, for the checks.
named=()
for step in normal production tests filters device again; do
  [[ "$steps" != *" $step "* ]] || named+=("$step")
done
filters=()
[[ "$steps" != *" filters "* ]] || read -r -a filters <<< "${EMULATED_MACHINE_FILTERS:-}"
device_runs=()
device_programs=()
if [[ "$steps" == *" device "* ]]; then
  read -r -a device_runs <<< "${EMULATED_MACHINE_DEVICE_RUNS:-}"
  read -r -a device_programs <<< "${EMULATED_MACHINE_DEVICE_PROGRAMS:-}"
fi
machine_status=0
timed bash "$root/scripts/emulation/emulated-machine.sh" "$arch" steps "${named[@]}" ||
  machine_status=$?
parts=()
for step in "${named[@]}"; do
  case "$step" in
    filters|device) ;;
    again) parts+=(again-normal again-tests) ;;
    *) parts+=("$step") ;;
  esac
done
for filter in "${filters[@]}"; do parts+=("filter-${filter%%:*}"); done
for run in "${device_runs[@]}"; do parts+=("device-${run%%:*}"); done
for part in "${parts[@]}"; do
  sed -n "/^machine: part $part\$/,/^machine: end of part $part\$/p" "$logs/console-steps.log" \
    > "$logs/console-$part.log"
done

result=0
if [[ "$steps" == *" normal "* ]]; then
  check normal "${normal_pass_lines[@]}" || result=1
fi
if [[ "$steps" == *" production "* ]]; then
  check production "${production_lines[@]}" || result=1
fi
# Whether every test passed, the plan's status says.
show_tests() {
  grep -E -e '^machine: (test .* (passed|FAILED)|[0-9]+ tests passed)' \
    -e '^\[  SKIPPED \] [^ ]+ \(' "$1" || true
}
[[ "$steps" != *" tests "* ]] || show_tests "$logs/console-tests.log"
if [[ "$steps" == *" again "* ]]; then
  check again-normal "${normal_pass_lines[@]}" || result=1
  show_tests "$logs/console-again-tests.log"
fi
killed_by_sigsys="machine: driver exit status $((128 + $(kill -l SYS)))"
for filter in "${filters[@]}"; do
  label=${filter%%:*}
  case "$filter" in
    *:pass)
      check "filter-$label" "${normal_pass_lines[@]}" || result=1 ;;
    *:sigsys)
      if grep -qx "$killed_by_sigsys" "$logs/console-filter-$label.log"; then
        echo "$arch filter-$label: killed by SIGSYS, as the control must be"
      else
        echo "$arch filter-$label: the control was not killed by SIGSYS:" >&2
        grep -E '^machine: driver exit status' "$logs/console-filter-$label.log" >&2 || true
        result=1
      fi ;;
  esac
done
# Each device run: every program passed, and what each passed and skipped.
for run in "${device_runs[@]}"; do
  label=${run%%:*}
  transcript=$logs/console-device-$label.log
  /usr/bin/python3 "$root/scripts/android/bionic_summary.py" --console "$arch device-$label" \
    "$transcript" || result=1
  if ! grep -qx "machine: ${#device_programs[@]} tests passed and 0 failed" "$transcript"; then
    echo "$arch device-$label: not every program passed:" >&2
    grep -E '^machine: (test .* FAILED|[0-9]+ tests passed)|^\[  FAILED  \]' "$transcript" >&2 || true
    result=1
  fi
  # There every program is built for bionic: a test skipped because the
  # filter killed the shell it starts would hide a fault of the device's own.
  if grep -q '^under the app seccomp filter of ' "$transcript"; then
    echo "$arch device-$label: tests were skipped because the filter killed the device's shell" >&2
    result=1
  fi
done
if [ "$machine_status" -ne 0 ]; then
  echo "$arch: the machine's plan ended with status $machine_status" >&2
  result=1
fi
exit "$result"
