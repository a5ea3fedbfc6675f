#!/usr/bin/env bash
# The NDK that links the static Android programs of the bionic step, for
# testing only: the product itself needs nothing of it.
#
#   scripts/android/bionic-toolchain.sh [fetch|build] [OUT]
#
# OUT (default build/bionic/toolchain) gets OUT/ndk, usable as
# ANDROID_NDK_HOME with the project's Android presets and
# -DCMAKE_EXE_LINKER_FLAGS=-static:
#   - a real NDK r25c, where ANDROID_NDK_HOME names one (Android Studio's,
#     say): OUT/ndk is a link to it.  A real NDK has no KIT.txt at its root
#     and says "Pkg.Revision = 25.2..." in its source.properties; another
#     release is refused rather than silently replaced;
#   - otherwise the link-capable NDK r25c stand-in that the bionic kit's
#     make-link-kit.sh makes: the compile-only stand-in of
#     ../shared/android-ndk-kit with bionic's static libc.a, libm.a and crt
#     objects (NDK r25, Android 13) and LLVM 14.0.6's runtimes, prebuilt for
#     the four ABIs (libc++ in the NDK's ABI namespace __ndk1, libc++abi,
#     libunwind, compiler-rt's builtins, libatomic and libdl).
#
# "fetch" does the same; it exists so that scripts/test-all.sh can make the
# stand-in, which downloads libc++'s headers, before its package audit.
# A finished OUT records a digest of its inputs and of this script
# (OUT/.bionic-toolchain, "complete DIGEST"), and is used again while they
# stay the same.  The kits are taken from ANDROID_NDK_KIT_SOURCE and
# ANDROID_BIONIC_KIT_SOURCE, by default beside the checkout in ../shared/;
# with no real NDK named and either kit missing, the script says so and
# exits 3.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prog=bionic-toolchain
ndk_kit=${ANDROID_NDK_KIT_SOURCE:-$root/../shared/android-ndk-kit}
bionic_kit=${ANDROID_BIONIC_KIT_SOURCE:-$root/../shared/android-bionic-kit}

case "${1:-}" in
  fetch|build) shift ;;
esac
[ $# -le 1 ] || { echo "usage: $0 [fetch|build] [OUT]" >&2; exit 2; }
out_arg=${1:-$root/build/bionic/toolchain}
mkdir -p "$out_arg"
out=$(cd "$out_arg" && pwd)
# Two callers at once (steps that run side by side) make OUT once: the
# second waits here for the first, then finds its work done.
exec {lock}> "$out/.lock"
flock "$lock"

die() {
  echo "$prog: $*" >&2
  exit 1
}

# A real NDK r25c named by the caller.
real_ndk=
if [ -n "${ANDROID_NDK_HOME:-}" ] && [ -d "$ANDROID_NDK_HOME" ] && [ ! -f "$ANDROID_NDK_HOME/KIT.txt" ]; then
  real_ndk=$(cd "$ANDROID_NDK_HOME" && pwd)
  revision=$(sed -n 's/^Pkg\.Revision *= *//p' "$real_ndk/source.properties" 2>/dev/null || true)
  case "$revision" in
    25.2.*) ;;
    *) die "ANDROID_NDK_HOME=$real_ndk is no NDK r25c (Pkg.Revision '${revision:-none}'): the bionic step's libraries are NDK r25's" ;;
  esac
  digest="real $real_ndk $revision"
else
  for kit in "$ndk_kit/make-kit.sh" "$bionic_kit/make-link-kit.sh" "$bionic_kit/SHA256SUMS"; do
    if [ ! -f "$kit" ]; then
      echo "$prog: no $kit: the Android kits are not beside this checkout, and ANDROID_NDK_HOME names no real NDK"
      exit 3
    fi
  done
  digest=$(cat "$0" "$ndk_kit/make-kit.sh" "$bionic_kit/make-link-kit.sh" "$bionic_kit/SHA256SUMS" |
           sha256sum | cut -d' ' -f1)
fi

if [ -f "$out/.bionic-toolchain" ] && [ "$(cat "$out/.bionic-toolchain")" = "complete $digest" ] &&
   [ -e "$out/ndk/build/cmake/android.toolchain.cmake" ]; then
  echo "$prog: up to date: $out/ndk"
  exit 0
fi

# Made beside OUT/ndk and put in its place only when complete, so that a
# build never meets half a toolchain.
started=$SECONDS
rm -f "$out/.bionic-toolchain"
rm -rf "$out/ndk.new"
if [ -n "$real_ndk" ]; then
  ln -s "$real_ndk" "$out/ndk.new"
  what="the real NDK r25c at $real_ndk"
else
  bash "$bionic_kit/make-link-kit.sh" "$out/ndk.new" > "$out/make-link-kit.log" 2>&1 ||
    { cat "$out/make-link-kit.log" >&2; die "make-link-kit.sh failed"; }
  what="the bionic kit's link-capable NDK r25c stand-in"
fi
[ -f "$out/ndk.new/build/cmake/android.toolchain.cmake" ] || die "no build/cmake/android.toolchain.cmake in $what"
rm -rf "$out/ndk"
mv "$out/ndk.new" "$out/ndk"
echo "complete $digest" > "$out/.bionic-toolchain"
echo "$prog: $what in $((SECONDS - started)) s: ANDROID_NDK_HOME=$out/ndk, link with -static"
