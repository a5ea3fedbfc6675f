#!/usr/bin/env bash
# The ARMv7 driver as the only program of an emulated ARM machine, in both
# modes.  Each run must end with exit status 0 and its console must show
# exactly the expected PASS lines, in order.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${ARM_SYSTEM_DIR:-$root/build/arm-system}
export ARM_SYSTEM_DIR=$work

# The driver's lines on the console: those between init's start and status
# lines, without kernel messages.
driver_lines() {
  sed -n '/^init: starting the driver$/,/^init: driver /p' "$1" |
    grep -v -e '^init: ' -e '^\['
}

# check MODE PATTERN... : each line must match the pattern at its place.
check() {
  local mode=$1
  shift
  local transcript=$work/console-$mode.log
  mapfile -t lines < <(driver_lines "$transcript")
  if [ ${#lines[@]} -ne $# ]; then
    echo "arm-system $mode: expected $# driver lines, got ${#lines[@]}" >&2
    printf '  %s\n' "${lines[@]}" >&2
    return 1
  fi
  local index=0
  for pattern in "$@"; do
    if ! [[ "${lines[$index]}" =~ $pattern ]]; then
      echo "arm-system $mode: line $((index + 1)) is '${lines[$index]}'," \
        "expected /$pattern/" >&2
      return 1
    fi
    index=$((index + 1))
  done
  if ! grep -qx 'init: driver exit status 0' "$transcript"; then
    echo "arm-system $mode: the driver did not end with exit status 0" >&2
    return 1
  fi
  echo "arm-system $mode: all $# lines PASS, exit status 0"
}

timed() {
  local started=$SECONDS
  "$@"
  echo "arm-system: '$*' took $((SECONDS - started)) s"
}

timed bash "$root/scripts/arm-system-run.sh"
check normal \
  '^success: [0-9]+ms PASS$' \
  '^failure: [0-9]+ms PASS$' \
  '^escaped-writer-exit: [0-9]+ms PASS$' \
  '^owned-writer: [0-9]+ms PASS$' \
  '^escaped-writer-timeout: [0-9]+ms PASS$' \
  '^flood: [0-9]+ms PASS$' \
  '^owned-writer: [0-9]+ms PASS$' \
  '^closed standard descriptors: PASS$' \
  '^launch failure and repeated EINTR: PASS$'

timed bash "$root/scripts/arm-system-run.sh" --production-timeout
check production \
  '^owned-writer: [0-9]+ms PASS$' \
  '^production 60-second timeout: PASS$'
