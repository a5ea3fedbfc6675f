#!/usr/bin/env bash
# Everything cross-built for AArch64 (arm64-v8a) with clang (preset
# "aarch64-linux-gnu", static programs), and the tests that qemu-user can
# run, under qemu-aarch64-static.  Step 65 runs the rest on an emulated
# AArch64 machine.
#
#   STEP prepare: only the build, which scripts/run-steps.sh makes in the
#   background of the steps before ("# prepare-in-background")
# prepare-in-background
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
case "${1:-}" in
  "") bash "$root/scripts/emulation/qemu-user-tests.sh" aarch64 ;;
  prepare) QEMU_USER_BUILD_ONLY=1 bash "$root/scripts/emulation/qemu-user-tests.sh" aarch64 ;;
  *) echo "usage: $0 [prepare]" >&2; exit 2 ;;
esac
