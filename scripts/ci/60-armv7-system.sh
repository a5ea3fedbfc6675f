#!/usr/bin/env bash
# The emulated ARMv7 machine (Debian's armmp kernel): the driver in both
# modes, then the tests that need a real kernel.
#
# emulated-machine: armv7
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/emulation/emulated-steps.sh" armv7
