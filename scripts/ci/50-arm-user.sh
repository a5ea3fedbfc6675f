#!/usr/bin/env bash
# Everything cross-built for ARMv7 with clang (preset "arm-linux-gnueabihf",
# static programs), and the tests that qemu-user can run, under
# qemu-arm-static.  Step 60 runs the rest on an emulated ARMv7 machine.
#
#   STEP prepare: only the build, which scripts/run-steps.sh makes in the
#   background of the steps before ("# prepare-in-background")
# prepare-in-background
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
case "${1:-}" in
  "") bash "$root/scripts/emulation/qemu-user-tests.sh" armv7 ;;
  prepare) QEMU_USER_BUILD_ONLY=1 bash "$root/scripts/emulation/qemu-user-tests.sh" armv7 ;;
  *) echo "usage: $0 [prepare]" >&2; exit 2 ;;
esac
