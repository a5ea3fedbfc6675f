#!/usr/bin/env bash
# The emulated AArch64 machine (Debian's arm64 kernel) with the glibc cross build: the
# driver in both modes.  The tests that need a real kernel run on this
# machine in step 27-bionic, built against Android's own C library
# (arm64-v8a), which is what devices run; CI's time goes to that build.
# By hand, with glibc: scripts/emulation/emulated-steps.sh aarch64 tests
#
# emulated-machine: aarch64
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/emulation/emulated-steps.sh" aarch64 normal production
