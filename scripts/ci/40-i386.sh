#!/usr/bin/env bash
# The whole suite and the driver built with g++ -m32 (preset "i386"): long
# and time_t are 32 bits wide, as on 32-bit Android.
#
# Where the kernel runs i386 programs, every test runs natively, the
# production mode included.  Some kernels refuse 32-bit x86 programs even
# with multilib installed (exec fails with ENOEXEC).  There the tests that
# qemu-user can run run under qemu-i386-static, and the driver in both modes
# runs on an emulated i386 machine with Debian's 686 kernel.  The tests that
# need a real kernel run on that machine in step 27-bionic, against
# Android's own C library, as the ARM ones do (the runner's i386 code is the
# same on both C libraries); `bash scripts/emulation/emulated-steps.sh i386
# tests` runs the glibc ones there by hand.  I386_EMULATED=1 takes that path
# on any kernel.
#
# emulated-machine: i386
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=$root/build/i386
mkdir -p "$build"

# The native path runs the driver, which makes itself a child subreaper, so
# the probe asks for that too: a kernel that refuses i386 programs fails to
# run it, and so does qemu-i386 behind a binfmt handler that someone else
# registered, since qemu-user refuses a subreaper.
probe=$build/i386-probe
printf '#include <sys/prctl.h>\nint main() { return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 ? 0 : 1; }\n' |
  g++ -m32 -x c++ - -o "$probe"

if [ "${I386_EMULATED:-0}" != 1 ] && "$probe" 2>/dev/null; then
  echo "i386: the kernel runs 32-bit x86 programs natively"
  cmake --preset i386
  cmake --build --preset i386 -j "$(nproc)"
  ctest --preset i386
else
  echo "i386: no native i386 programs here (or I386_EMULATED=1); using" \
    "qemu-i386-static and an emulated i386 machine"
  bash "$root/scripts/emulation/qemu-user-tests.sh" i386
  bash "$root/scripts/emulation/emulated-steps.sh" i386 normal production
fi
