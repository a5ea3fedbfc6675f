#!/usr/bin/env bash
# The emulated AArch64 machine (Debian's arm64 kernel): the driver in both
# modes, then the tests that need a real kernel.
#
# emulated-machine: aarch64
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/emulation/emulated-steps.sh" aarch64
