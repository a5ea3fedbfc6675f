#!/usr/bin/env bash
# Builds the verification driver with the Android NDK for the ABI of the
# device that adb sees (ro.product.cpu.abi), pushes it there, runs it from
# /data/local/tmp and exits with its status.
#
#   scripts/android-run.sh [--production-timeout]
#
#   device ABI     preset                    API level
#   armeabi-v7a    android-armeabi-v7a-19    19
#   arm64-v8a      android-arm64-v8a-21      21, the first with 64-bit ABIs
#
# A device whose primary ABI is arm64-v8a gets the 64-bit build even when it
# could run 32-bit programs too: many run none.
#
# Needs:
#   ANDROID_NDK_HOME   the NDK; when only ANDROID_NDK_ROOT is set, that one is
#                      used.  API level 19 needs NDK r25c or older: r26 and
#                      later build for API 21 at the lowest.
#   adb                on PATH, with one device attached (or ANDROID_SERIAL).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
remote_dir=/data/local/tmp
remote=$remote_dir/business_uid_holder_process_test

fail() {
  echo "android-run: $*" >&2
  exit 1
}

case "${1:-}" in
  "") driver_args="" ;;
  --production-timeout) driver_args=" --production-timeout" ;;
  *) echo "usage: $0 [--production-timeout]" >&2; exit 2 ;;
esac

# The preset names ANDROID_NDK_HOME only: presets cannot fall back from one
# environment variable to another.
if [ -z "${ANDROID_NDK_HOME:-}" ] && [ -n "${ANDROID_NDK_ROOT:-}" ]; then
  export ANDROID_NDK_HOME=$ANDROID_NDK_ROOT
fi
[ -n "${ANDROID_NDK_HOME:-}" ] || fail "set ANDROID_NDK_HOME (or ANDROID_NDK_ROOT) to the NDK"
[ -f "$ANDROID_NDK_HOME/build/cmake/android.toolchain.cmake" ] ||
  fail "no build/cmake/android.toolchain.cmake under $ANDROID_NDK_HOME"

command -v adb >/dev/null || fail "adb is not on PATH"
adb wait-for-device
abi=$(adb shell getprop ro.product.cpu.abi | tr -d '\r')
case "$abi" in
  armeabi-v7a) preset=android-armeabi-v7a-19 ;;
  arm64-v8a) preset=android-arm64-v8a-21 ;;
  *) fail "no preset for the device's ABI '$abi' (armeabi-v7a and arm64-v8a have one)" ;;
esac
echo "android-run: the device's ABI is $abi: preset $preset"

revision=$(sed -n 's/^Pkg\.Revision *= *//p' "$ANDROID_NDK_HOME/source.properties" 2>/dev/null || true)
major=${revision%%.*}
if [ "$preset" = android-armeabi-v7a-19 ] && [[ "$major" =~ ^[0-9]+$ ]] &&
   [ "$major" -ge 26 ]; then
  fail "NDK $revision cannot build for API level 19 (its lowest is 21); use r25c or older"
fi

cd "$root"
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
binary=$root/build/$preset/driver/business_uid_holder_process_test
[ -x "$binary" ] || fail "the build produced no $binary"

adb push "$binary" "$remote"
adb shell chmod 755 "$remote"

# adb shell before Android 7 does not hand back the remote exit status, and
# its output ends lines with CR LF: print the status as the last line and
# read it from there.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
adb shell "cd $remote_dir && $remote$driver_args; echo \"exit=\$?\"" |
  tr -d '\r' | tee "$log" || true
adb shell rm -f "$remote" || true

status=$(sed -n 's/^exit=\([0-9][0-9]*\)$/\1/p' "$log" | tail -n 1)
[ -n "$status" ] || fail "the device reported no exit status"
exit "$status"
