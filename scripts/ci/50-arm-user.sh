#!/usr/bin/env bash
# Everything cross-built for ARMv7 with clang (preset "arm-linux-gnueabihf",
# static programs), and the tests that qemu-user can run, under
# qemu-arm-static.  Step 60 runs the rest on an emulated ARMv7 machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/emulation/qemu-user-tests.sh" armv7
