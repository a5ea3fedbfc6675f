#!/usr/bin/env bash
# Builds adbd, Android's adb daemon, for this machine (Linux x86_64, glibc)
# from the sources of Debian 12's android-platform-tools 29.0.6 (Android 10),
# the source package of Debian's adb client, for testing only: the client
# talks to it over loopback (scripts/android/adb-device.sh).
#
#   scripts/android/adbd-build.sh fetch [OUT]    download the sources only
#   scripts/android/adbd-build.sh [build] [OUT]  fetch if needed, then build
#
# OUT (default build/adbd) gets OUT/adbd.  Debian builds only the client
# from that package; the daemon is built here as its own build files build
# it for a Linux host (the "host_adbd_supported" variant of
# system/core/adb/Android.bp): the sources of libadbd_core (with
# usb_dummy.cpp, no USB), libadbd_services, libadbconnection_server,
# libdiagnose_usb, libasyncio, libadbd_auth, libcrypto_utils and
# daemon/main.cpp, as a debuggable build (ALLOW_ADBD_ROOT, ALLOW_ADBD_NO_AUTH:
# no key to accept), against Debian's libbase, libcutils, liblog and
# BoringSSL.  No source file is changed.  Two headers that Android's build
# generates are written here: platform_tools_version.h and build/version.h
# (the build number, "adb-device").  adbd_auth.cpp uses std::atomic and
# std::optional without their headers, which libc++ brings in through others
# and libstdc++ does not: it is compiled with -include for both.
#
# The build records a digest of its inputs (the tarball, this script, the
# compiler's version) and is used again while they stay the same.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prog=adbd-build
version=29.0.6

mode=build
case "${1:-}" in
  fetch|build) mode=$1; shift ;;
esac
[ $# -le 1 ] || { echo "usage: $0 [fetch|build] [OUT]" >&2; exit 2; }
out_arg=${1:-$root/build/adbd}
mkdir -p "$out_arg"
out=$(cd "$out_arg" && pwd)
cache=$root/build/adbd-cache
mkdir -p "$cache"

die() {
  echo "$prog: $*" >&2
  exit 1
}

source "$root/scripts/android/debian-source.sh"
tarball=$(debian_orig_tarball android-platform-tools "$version" "$cache") ||
  die "no sources of android-platform-tools $version"
[ "$mode" = build ] || exit 0

cxx=/usr/bin/clang++
cc=/usr/bin/clang
digest=$( { sha256sum "$0" "$tarball" | cut -d' ' -f1; "$cxx" --version | head -n 1; } |
          sha256sum | cut -d' ' -f1)
if [ -x "$out/adbd" ] && [ "$(cat "$out/.adbd-build" 2>/dev/null)" = "complete $digest" ]; then
  echo "$prog: up to date: $out/adbd" >&2
  exit 0
fi

# The sources, by library, as system/core/adb/Android.bp lists them.
adb=system/core/adb
core=(adb.cpp adb_io.cpp adb_listeners.cpp adb_trace.cpp adb_unique_fd.cpp adb_utils.cpp
      fdevent/fdevent.cpp fdevent/fdevent_poll.cpp services.cpp sockets.cpp socket_spec.cpp
      sysdeps/errno.cpp transport.cpp transport_fd.cpp transport_local.cpp transport_usb.cpp
      types.cpp sysdeps_unix.cpp sysdeps/posix/network.cpp fdevent/fdevent_epoll.cpp
      daemon/auth.cpp daemon/jdwp_service.cpp daemon/usb_dummy.cpp)
services=(daemon/file_sync_service.cpp daemon/services.cpp daemon/shell_service.cpp
          shell_service_protocol.cpp)
sources=("${core[@]/#/$adb/}" "${services[@]/#/$adb/}" "$adb/adbconnection/adbconnection_server.cpp"
         "$adb/daemon/main.cpp" system/core/diagnose_usb/diagnose_usb.cpp
         system/core/libasyncio/AsyncIO.cpp system/core/libcrypto_utils/android_pubkey.c
         frameworks/native/libs/adbd_auth/adbd_auth.cpp)

new=$out/adbd.new
rm -rf "$new"
mkdir -p "$new/src" "$new/gen/build" "$new/obj"
started=$SECONDS
tar -xzf "$tarball" -C "$new/src" --strip-components=1 \
  "android-platform-tools-$version/system/core/adb" \
  "android-platform-tools-$version/system/core/diagnose_usb" \
  "android-platform-tools-$version/system/core/libasyncio" \
  "android-platform-tools-$version/system/core/libcrypto_utils" \
  "android-platform-tools-$version/system/core/include" \
  "android-platform-tools-$version/system/core/libutils/include" \
  "android-platform-tools-$version/system/core/liblog/include" \
  "android-platform-tools-$version/system/core/libcutils/include" \
  "android-platform-tools-$version/system/core/libsystem/include" \
  "android-platform-tools-$version/frameworks/native/libs/adbd_auth"
echo "#define PLATFORM_TOOLS_VERSION \"$version\"" > "$new/gen/platform_tools_version.h"
cat > "$new/gen/build/version.h" <<'HEADER'
#pragma once
#include <string>
namespace android {
namespace build {
inline std::string GetBuildNumber() { return "adb-device"; }
}  // namespace build
}  // namespace android
HEADER

src=$new/src
flags=(-O2 -g0 -DADB_HOST=0 -DALLOW_ADBD_ROOT=1 -DALLOW_ADBD_NO_AUTH -D_GNU_SOURCE
       -DANDROID_BASE_UNIQUE_FD_DISABLE_IMPLICIT_CONVERSION=1 -Wno-deprecated-declarations
       -I"$new/gen" -I"$src/$adb" -I"$src/$adb/daemon/include" -I"$src/$adb/adbconnection/include"
       -I"$src/system/core/diagnose_usb/include" -I"$src/system/core/libasyncio/include"
       -I"$src/system/core/libcrypto_utils/include" -I"$src/frameworks/native/libs/adbd_auth/include"
       -I/usr/include/android -I"$src/system/core/include")
object_of() { echo "$new/obj/${1//\//_}.o"; }
compile() {  # compile SOURCE: its object in $new/obj, the compiler's output beside it
  local source=$1 object extra=()
  object=$(object_of "$source")
  case "$source" in
    *.c) "$cc" "${flags[@]}" -c "$src/$source" -o "$object" > "$object.log" 2>&1
         return ;;
    */adbd_auth.cpp) extra=(-include atomic -include optional) ;;
  esac
  "$cxx" -std=gnu++2a "${flags[@]}" "${extra[@]}" -c "$src/$source" -o "$object" > "$object.log" 2>&1
}
# One compile per processor at a time; the compiler leaves no object where
# it fails.
for source in "${sources[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  compile "$source" &
done
wait
failed=()
for source in "${sources[@]}"; do
  object=$(object_of "$source")
  [ -f "$object" ] || { failed+=("$source"); tail -n 30 "$object.log" >&2; }
done
[ ${#failed[@]} -eq 0 ] || die "adbd: ${failed[*]} did not compile"
android_lib=/usr/lib/x86_64-linux-gnu/android
"$cxx" -o "$new/adbd" "$new"/obj/*.o -L"$android_lib" -Wl,-rpath="$android_lib" \
  -lbase -lcutils -llog -lcrypto -lcap -lresolv -lutil -lpthread > "$new/link.log" 2>&1 ||
  { cat "$new/link.log" >&2; die "linking adbd failed"; }
rm -f "$out/adbd"
mv "$new/adbd" "$out/adbd"
echo "complete $digest" > "$out/.adbd-build"
rm -rf "$new"
echo "$prog: built $out/adbd from ${#sources[@]} sources in $((SECONDS - started)) s"
