#!/usr/bin/env bash
# The whole suite and the driver built with g++ -m32 (preset "i386"): long
# and time_t are 32 bits wide, as on 32-bit Android.
#
# Where the kernel runs i386 programs, every test runs natively, the
# production mode included.  Some kernels refuse 32-bit x86 programs even
# with multilib installed (exec fails with ENOEXEC); there the tests run
# under qemu-i386-static through a binfmt handler that this step registers
# and removes again, and, as under any qemu-user, the tests that need a child
# subreaper (the driver among them) are left out: the i386-qemu-user preset.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=$root/build/i386
mkdir -p "$build"

probe=$build/i386-probe
printf 'int main() { return 0; }\n' | g++ -m32 -x c++ - -o "$probe"

source "$root/scripts/binfmt.sh"

test_preset=i386
if "$probe" 2>/dev/null; then
  echo "i386: the kernel runs 32-bit x86 programs natively"
else
  echo "i386: this kernel does not run 32-bit x86 programs; using qemu-i386-static"
  # The magic and mask of an i386 ELF executable or shared object; F opens
  # the interpreter now, so it works in any mount namespace.
  binfmt_register qemu-i386-ci 'M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F'
  "$probe"
  test_preset=i386-qemu-user
fi

cmake --preset i386
cmake --build --preset i386 -j "$(nproc)"
ctest --preset "$test_preset"
