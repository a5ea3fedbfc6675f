#!/usr/bin/env bash
# Runs a test set many times in a row while a busy loop keeps every core
# busy, to show that it does not fail now and then.  Not a CI step: a check
# to make once after a change that could make a test depend on timing or on
# the emulators.
#
#   scripts/repeat-under-load.sh N preset PRESET [CTEST ARGUMENT]...
#       ctest --preset PRESET --repeat until-fail:N (a built native preset)
#   scripts/repeat-under-load.sh N qemu-user ARCH
#       the qemu-user test set of ARCH, each test up to N times
#   scripts/repeat-under-load.sh N machine ARCH tests|driver [--production-timeout]
#       N rounds in one boot of the emulated machine of ARCH
#
# ARCH is armv7, aarch64 or i386.  Exits with the test run's status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
usage() {
  echo "usage: $0 N preset PRESET [CTEST ARGUMENT]... | N qemu-user ARCH |" \
    "N machine ARCH tests|driver [--production-timeout]" >&2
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
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  loops+=($!)
done
echo "repeat-under-load: $rounds rounds, ${#loops[@]} busy loops beside them"

started=$SECONDS
status=0
case "$kind" in
  preset) ctest --preset "$1" --repeat "until-fail:$rounds" "${@:2}" || status=$? ;;
  qemu-user) bash scripts/qemu-user-tests.sh "$1" --repeat "until-fail:$rounds" || status=$? ;;
  machine)
    EMULATED_MACHINE_ROUNDS=$rounds bash scripts/emulated-machine.sh "$@" || status=$? ;;
  *) usage ;;
esac
echo "repeat-under-load: status $status after $((SECONDS - started)) s"
exit "$status"
