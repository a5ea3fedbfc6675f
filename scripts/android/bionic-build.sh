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

# The preset, and where the build's programs run (scripts/runs.tsv).
source "$root/scripts/runs.sh"
preset=$(run_field "$abi" bionic preset) || exit 2
emulator=$(run_field "$abi" bionic qemu_user)
cd "$root"
if [ -z "$emulator" ] && ! run_native "$abi" bionic; then
  # Where the kernel refuses i386 programs, nor does qemu-i386 before 8.1
  # (Debian 12 has 7.2) run them: bionic's i386 system calls go through the
  # entry that the kernel names in AT_SYSINFO, which it does not give.  The
  # tests are the same on every ABI (none is defined for one architecture),
  # so they are listed through the x86_64 build's programs of the same
  # names, built first where missing.
  # The lister runs nothing else: the tests themselves run on the emulated
  # i386 machine (scripts/android/bionic-run.sh).
  lister_build=${BIONIC_X86_LISTER_BUILD:-$root/build/bionic/x86_64}
  if [ ! -f "$lister_build/CTestTestfile.cmake" ]; then
    echo "bionic-build: x86: its tests are listed through an x86_64 build; building $lister_build"
    bash "$0" x86_64 "$lister_build"
  fi
  lister_build=$(cd "$lister_build" && pwd)
  mkdir -p "$build"
  build=$(cd "$build" && pwd)
  emulator=$build/list-through-x86_64
  cat > "$emulator.new" <<LISTER
#!/bin/sh
# Written by scripts/android/bionic-build.sh: lists the tests of an i386
# program of this build through the x86_64 program of the same name.
program=\$1
case "\$program:\$2" in
  "$build"/*:--gtest_list_tests)
    shift
    exec "$lister_build/\${program#"$build"/}" "\$@" ;;
esac
echo "\$0: i386 programs do not run here; only their tests are listed" \\
  "(scripts/android/bionic-run.sh x86 runs them on the emulated i386 machine)" >&2
exit 1
LISTER
  chmod +x "$emulator.new"
  mv "$emulator.new" "$emulator"
elif [ -n "$emulator" ]; then
  emulator=$(command -v "$emulator") ||
    { echo "bionic-build: $1 needs qemu-user-static to list its tests" >&2; exit 1; }
fi

export ANDROID_NDK_HOME=$toolchain/ndk
cmake --preset "$preset" -B "$build" \
  -DCMAKE_EXE_LINKER_FLAGS=-static \
  -DBUSINESS_UID_HOLDER_BUILD_TESTS=ON \
  -DBUSINESS_UID_HOLDER_BUILD_BENCHMARKS=OFF \
  -DBUSINESS_UID_HOLDER_GTEST_SOURCE_DIR=/usr/src/googletest \
  -DBUSINESS_UID_HOLDER_TEST_SDK_LEVEL=ON \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" > "$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; echo "bionic-build: $abi: configuring failed" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)"
