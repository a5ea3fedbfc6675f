#!/usr/bin/env bash
# Writes the app seccomp filter of one Android release for one ABI as raw
# BPF, for the Android test builds' loader (business_uid_holder_app_filter_exec,
# from tests/android/app_filter_exec.cpp) to run a program under.
#
#   scripts/android/seccomp-app-filter.sh RELEASE ABI OUT.bpf
#
# RELEASE is a label of seccomp-policy-check.py (8.0 to 15, 12L) or an SDK
# level; ABI is armeabi-v7a, arm64-v8a, x86 or x86_64.  The policy is the
# one seccomp-policy-check.py builds from the bionic kit's policy files; the
# filter is libseccomp's (scripts/android/seccomp-app-filter/app_filter_bpf.cpp,
# built here into build/seccomp-app-filter): a listed call is allowed, every
# other call traps with SIGSYS, as on a device.  On a 64-bit ABI the filter
# holds the 32-bit ABI's policy too (arm64 with arm, x86_64 with x86), as a
# 64-bit device's does for its 32-bit apps.  Names that libseccomp does not
# know are left out (they trap) and printed, one line per architecture.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 3 ] || { echo "usage: $0 RELEASE ABI OUT.bpf" >&2; exit 2; }
release=$1 abi=$2 out=$3
case "$abi" in
  armeabi-v7a) arches=(arm) ;;
  arm64-v8a) arches=(arm64 arm) ;;
  x86) arches=(x86) ;;
  x86_64) arches=(x86_64 x86) ;;
  *) echo "seccomp-app-filter: unknown ABI $abi" >&2; exit 2 ;;
esac

work=$root/build/seccomp-app-filter
tool=$work/app_filter_bpf
source=$root/scripts/android/seccomp-app-filter/app_filter_bpf.cpp
mkdir -p "$work"
if [ ! -x "$tool" ] || [ "$source" -nt "$tool" ]; then
  # Several runs may build it at once: each into a file of its own.
  g++ -std=c++17 -O2 -Wall -Wextra -Werror -o "$tool.$$" "$source" -lseccomp
  mv -f "$tool.$$" "$tool"
fi

names=$(mktemp -d)
trap 'rm -rf "$names"' EXIT
policies=()
for arch in "${arches[@]}"; do
  /usr/bin/python3 "$root/scripts/android/seccomp-policy-check.py" \
    --app-policy "$release" "$arch" > "$names/$arch"
  policies+=("$arch=$names/$arch")
done
"$tool" "$out" "${policies[@]}"
