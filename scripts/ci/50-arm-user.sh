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
# Magic and mask of an ARM ELF executable, and the flags of Debian's own
# handler: P keeps argv[0] (the -binfmt-P entry point expects it), F opens
# the interpreter now, so it works in any mount namespace.
source "$root/scripts/binfmt.sh"
binfmt_register qemu-arm-ci 'M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/libexec/qemu-binfmt/arm-binfmt-P:PF'
grep -qx enabled "$binfmt/qemu-arm-ci"

cmake --preset arm-linux-gnueabihf
cmake --build --preset arm-linux-gnueabihf -j "$(nproc)"
ctest --preset arm-linux-gnueabihf
