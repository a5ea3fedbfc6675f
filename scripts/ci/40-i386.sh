#!/usr/bin/env bash
# The whole suite and the driver built with g++ -m32 (preset "i386"): long
# and time_t are 32 bits wide, as on 32-bit Android.
#
# Where the kernel runs i386 programs, every test runs natively, the
# production mode included.  Some kernels refuse 32-bit x86 programs even
# with multilib installed (exec fails with ENOEXEC).  There the tests that
# qemu-user can run run under qemu-i386-static, and the driver in both modes
# and the tests that need a real kernel run on an emulated i386 machine with
# Debian's 686 kernel.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=$root/build/i386
mkdir -p "$build"

probe=$build/i386-probe
printf 'int main() { return 0; }\n' | g++ -m32 -x c++ - -o "$probe"

if "$probe" 2>/dev/null; then
  echo "i386: the kernel runs 32-bit x86 programs natively"
  cmake --preset i386
  cmake --build --preset i386 -j "$(nproc)"
  ctest --preset i386
else
  echo "i386: this kernel does not run 32-bit x86 programs; using qemu-i386-static" \
    "and an emulated i386 machine"
  bash "$root/scripts/qemu-user-tests.sh" i386
  bash "$root/scripts/emulated-steps.sh" i386
fi
