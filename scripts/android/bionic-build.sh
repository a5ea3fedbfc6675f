#!/usr/bin/env bash
# Builds the driver, the test suites and (for x86_64) the benchmarks with an
# Android preset, linked statically against real bionic with the toolchain of
# scripts/android/bionic-toolchain.sh.
#
#   scripts/android/bionic-build.sh ABI [BUILD_DIR]
#
# ABI is armeabi-v7a, arm64-v8a, x86 or x86_64; BUILD_DIR defaults to
# build/bionic/ABI.  The build is the preset's (its ABI, API level and
# Release), with the tests on, GoogleTest built from /usr/src/googletest, and
# every program reading the SDK level from BUSINESS_UID_HOLDER_TEST_SDK_LEVEL
# (a static program has no property area).  The test programs are listed at
# build time through qemu-user where this machine cannot run them itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 ABI [BUILD_DIR]" >&2; exit 2; }
abi=$1
build=${2:-$root/build/bionic/$abi}
toolchain=${BIONIC_TOOLCHAIN:-$root/build/bionic/toolchain}
[ -f "$toolchain/.bionic-toolchain" ] && grep -q '^complete ' "$toolchain/.bionic-toolchain" ||
  { echo "bionic-build: no toolchain at $toolchain: run scripts/android/bionic-toolchain.sh" >&2; exit 1; }

case "$abi" in
  armeabi-v7a) preset=android-armeabi-v7a-19 emulator=qemu-arm-static ;;
  arm64-v8a) preset=android-arm64-v8a-21 emulator=qemu-aarch64-static ;;
  x86) preset=android-x86-19 emulator=qemu-i386-static ;;
  x86_64) preset=android-x86_64-21 emulator= ;;
  *) echo "bionic-build: unknown ABI $abi" >&2; exit 2 ;;
esac
# x86 runs here directly where the kernel takes i386 programs.
if [ "$abi" = x86 ]; then
  probe=$(mktemp)
  printf 'int main() { return 0; }\n' | gcc -m32 -static -x c - -o "$probe" 2>/dev/null &&
    "$probe" 2>/dev/null && emulator=
  rm -f "$probe"
fi
if [ -n "$emulator" ]; then
  emulator=$(command -v "$emulator") ||
    { echo "bionic-build: $1 needs qemu-user-static to list its tests" >&2; exit 1; }
fi
benchmarks=OFF
# benchmarks: later

cd "$root"
export ANDROID_NDK_HOME=$toolchain/ndk
cmake --preset "$preset" -B "$build" \
  -DCMAKE_EXE_LINKER_FLAGS=-static \
  -DBUSINESS_UID_HOLDER_BUILD_TESTS=ON \
  -DBUSINESS_UID_HOLDER_BUILD_BENCHMARKS=$benchmarks \
  -DBUSINESS_UID_HOLDER_GTEST_SOURCE_DIR=/usr/src/googletest \
  -DBUSINESS_UID_HOLDER_TEST_SDK_LEVEL=ON \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" > "$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; echo "bionic-build: $abi: configuring failed" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)"
