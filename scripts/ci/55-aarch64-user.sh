#!/usr/bin/env bash
# Everything cross-built for AArch64 (arm64-v8a) with clang (preset
# "aarch64-linux-gnu", static programs), and the tests that qemu-user can
# run, under qemu-aarch64-static.  Step 65 runs the rest on an emulated
# AArch64 machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/emulation/qemu-user-tests.sh" aarch64
