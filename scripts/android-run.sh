#!/usr/bin/env bash
# Builds the verification driver with the Android NDK for armeabi-v7a at API
# level 19 (preset "android-armeabi-v7a-19"), pushes it to the device that
# adb sees, runs it there from /data/local/tmp and exits with its status.
#
#   scripts/android-run.sh [--production-timeout]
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

revision=$(sed -n 's/^Pkg\.Revision *= *//p' "$ANDROID_NDK_HOME/source.properties" 2>/dev/null || true)
major=${revision%%.*}
if [[ "$major" =~ ^[0-9]+$ ]] && [ "$major" -ge 26 ]; then
  fail "NDK $revision cannot build for API level 19 (its lowest is 21); use r25c or older"
fi
command -v adb >/dev/null || fail "adb is not on PATH"

cd "$root"
cmake --preset android-armeabi-v7a-19
cmake --build --preset android-armeabi-v7a-19 -j "$(nproc)"
binary=$root/build/android-armeabi-v7a-19/driver/business_uid_holder_process_test
[ -x "$binary" ] || fail "the build produced no $binary"

adb wait-for-device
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
