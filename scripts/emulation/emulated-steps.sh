#!/usr/bin/env bash
# What CI runs on the emulated machine of one architecture
# (scripts/emulation/emulated-machine.sh): the driver's normal pass and its
# production mode, each of which must end with exit status 0 and show exactly
# the expected PASS lines, in order; then the tests that need a real kernel.
#
#   scripts/emulation/emulated-steps.sh armv7|aarch64|i386
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
arch=${1:?usage: $0 armv7|aarch64|i386}
work=${EMULATED_MACHINE_DIR:-$root/build/emulated/$arch}
export EMULATED_MACHINE_DIR=$work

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
  local transcript=$work/console-$label.log
  local lines
  mapfile -t lines < <(driver_lines "$transcript")
  if [ ${#lines[@]} -ne $# ]; then
    echo "$arch $label: expected $# driver lines, got ${#lines[@]}" >&2
    printf '  %s\n' "${lines[@]}" >&2
    return 1
  fi
  local index=0 pattern
  for pattern in "$@"; do
    if ! [[ "${lines[$index]}" =~ $pattern ]]; then
      echo "$arch $label: line $((index + 1)) is '${lines[$index]}'," \
        "expected /$pattern/" >&2
      return 1
    fi
    index=$((index + 1))
  done
  if ! grep -qx 'machine: driver exit status 0' "$transcript"; then
    echo "$arch $label: the driver did not end with exit status 0" >&2
    return 1
  fi
  echo "$arch $label: all $# lines PASS, exit status 0"
}

timed() {
  local started=$SECONDS
  "$@"
  echo "$arch: '${*:2}' took $((SECONDS - started)) s"
}

timed bash "$root/scripts/emulation/emulated-machine.sh" "$arch" driver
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

timed bash "$root/scripts/emulation/emulated-machine.sh" "$arch" driver --production-timeout
check production \
  '^owned-writer: [0-9]+ms PASS$' \
  '^production 60-second timeout: PASS$'

timed bash "$root/scripts/emulation/emulated-machine.sh" "$arch" tests
grep -E '^machine: (test .* (passed|FAILED)|[0-9]+ tests passed)' "$work/console-tests.log"
