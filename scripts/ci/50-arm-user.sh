#!/usr/bin/env bash
# Everything cross-built for ARMv7 with clang (preset "arm-linux-gnueabihf",
# static binaries), and the tests run under qemu-arm-static.  qemu-user has
# no PR_SET_CHILD_SUBREAPER, so the tests that need it, the driver's among
# them, are left out here; scripts/ci/60-arm-system.sh runs the driver on an
# emulated ARM machine instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

# ctest starts each test program through qemu-arm-static itself (the
# toolchain file sets the emulator), but a test program that starts another
# ARM program, itself for instance, needs the kernel's binfmt handler.
binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
update-binfmts --enable qemu-arm
grep -qx enabled "$binfmt/qemu-arm"

cmake --preset arm-linux-gnueabihf
cmake --build --preset arm-linux-gnueabihf -j "$(nproc)"
ctest --preset arm-linux-gnueabihf
