#!/usr/bin/env bash
# Writes the app seccomp filter of one Android release for one ABI as raw
# BPF, for the Android test builds' loader (business_uid_holder_app_filter_exec,
# from tests/android/app_filter_exec.cpp) to run a program under.
#
#   scripts/android/seccomp-app-filter.sh [--host-programs] RELEASE ABI OUT.bpf
#
# RELEASE is a label of seccomp-policy-check.py (8.0 to 15, 12L) or an SDK
# level; ABI is armeabi-v7a, arm64-v8a, x86 or x86_64.  The policy is the
# one seccomp-policy-check.py builds from the seccomp kit's policy files; the
# filter is libseccomp's (scripts/android/seccomp-app-filter/app_filter_bpf.cpp,
# built here into build/seccomp-app-filter): a listed call is allowed, every
# other call traps with SIGSYS, as on a device.  On a 64-bit ABI the filter
# holds the 32-bit ABI's policy too (arm64 with arm, x86_64 with x86), as a
# 64-bit device's does for its 32-bit apps.  Names that libseccomp does not
# know are left out (they trap) and printed, one line per architecture.
#
# --host-programs: for runs whose tests start this machine's programs in
# place of a device's (dash, mksh and busybox as the shell, sleep, cat and
# the like in the scripts).  Those are glibc programs, and glibc's start-up
# alone makes calls that no app policy allows.  The program under test is
# static and lies below 4 GiB, those programs far above: a call from an
# instruction at or above 4 GiB is judged by the policy plus the calls
# below (app_filter_bpf --host), a call from below, the whole program under
# test, by the policy alone.  The 64-bit device's filter is used on every
# ABI, since those programs are 64-bit (a 32-bit app on a 64-bit device has
# the same): x86 takes x86_64's, armeabi-v7a arm64-v8a's.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
host=no
if [ "${1:-}" = --host-programs ]; then
  host=yes
  shift
fi
[ $# -eq 3 ] || { echo "usage: $0 [--host-programs] RELEASE ABI OUT.bpf" >&2; exit 2; }
release=$1 abi=$2 out=$3
case "$abi" in
  armeabi-v7a) arches=(arm) ;;
  arm64-v8a) arches=(arm64 arm) ;;
  x86) arches=(x86) ;;
  x86_64) arches=(x86_64 x86) ;;
  *) echo "seccomp-app-filter: unknown ABI $abi" >&2; exit 2 ;;
esac
# What Debian 12's dash, mksh, busybox and coreutils call in the runner's
# suites that no app policy allows (strace of a whole run): glibc's
# start-up (set_robust_list, rseq, access) and the shells' dup2, getpgrp and
# poll.  Bionic makes none of them: its dup2, getpgrp, poll and access go to
# dup3, getpgid, ppoll and faccessat.
host_calls=(access dup2 getpgrp poll rseq set_robust_list)
if [ "$host" = yes ]; then
  case "$abi" in
    armeabi-v7a) arches=(arm64 arm) ;;
    x86) arches=(x86_64 x86) ;;
  esac
fi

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
options=()
if [ "$host" = yes ]; then
  printf '%s\n' "${host_calls[@]}" > "$names/host"
  options=(--host "$names/host")
fi
"$tool" "$out" "${options[@]}" "${policies[@]}"
