#!/usr/bin/env bash
# The emulated ARMv7 machine (Debian's armmp kernel) with the glibc cross build: the
# driver in both modes.  The tests that need a real kernel run on this
# machine in step 27-bionic, built against Android's own C library
# (armeabi-v7a), which is what devices run; CI's time goes to that build.
# By hand, with glibc: scripts/emulation/emulated-steps.sh armv7 tests
#
# emulated-machine: armv7
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/emulation/emulated-steps.sh" armv7 normal production
