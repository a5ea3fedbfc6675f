#!/usr/bin/env bash
# Writes the app seccomp filter of one Android release for one ABI as raw
# BPF, for the harness's launch (scripts/harness/launch.c --filter)
# to run a program under.
#
#   scripts/android/seccomp-app-filter.sh [--threads] [--c-library glibc|bionic] RELEASE ABI OUT.bpf
#
# RELEASE is a label of seccomp-policy-check.py (8.0 to 15, 12L) or an SDK
# level; ABI is armeabi-v7a, arm64-v8a, x86 or x86_64.  The policy is the
# one seccomp-policy-check.py builds from the seccomp kit's policy files
# (ANDROID_SECCOMP_KIT, default ../shared/android-seccomp-kit beside the
# checkout); the filter is libseccomp's
# (scripts/android/seccomp-app-filter/app_filter_bpf.cpp, built here into
# build/seccomp-app-filter): a listed call is allowed, every other call
# traps with SIGSYS, as on a device.  On a 64-bit ABI the filter holds the
# 32-bit ABI's policy too (arm64 with arm, x86_64 with x86), as a 64-bit
# device's does for its 32-bit apps.  Names that libseccomp does not know
# are left out (they trap) and printed, one line per architecture.
#
# The policy lists bionic's calls.  The programs put under these filters
# here are this project's static glibc builds, which make other calls for
# the same work: --c-library glibc, the default, adds the rows of
# scripts/android/seccomp-app-filter/glibc-calls.tsv for each architecture
# of the filter, and nothing else:
#   start-up        allowed (glibc's start-up makes them whatever the program);
#   spelling        allowed only where the policy allows the call bionic
#                   makes instead, so that a call the policy refuses to
#                   bionic is refused to glibc too;
#   enosys-threads  (clone3) answered with ENOSYS, which glibc falls back
#                   from, only with --threads and only where the policy
#                   lacks it: a single-threaded program's filter still
#                   kills it.
# glibc's rseq is not among them: it has its own switch, and every filtered
# run sets GLIBC_TUNABLES=glibc.pthread.rseq=0; a run that forgets it dies.
# --c-library bionic is the plain policy, for a build against bionic (an
# engineer's NDK).  One line per architecture says what the table added.
# Exits 3, saying why, where the seccomp kit is not there.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prog=seccomp-app-filter
usage() {
  echo "usage: $0 [--threads] [--c-library glibc|bionic] RELEASE ABI OUT.bpf" >&2
  exit 2
}
threads=no
library=glibc
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads=yes; shift ;;
    --c-library)
      [ $# -ge 2 ] || usage
      case "$2" in glibc|bionic) library=$2 ;; *) usage ;; esac
      shift 2 ;;
    --host-programs)
      echo "$prog: --host-programs is gone: every filtered program is a static glibc one" >&2
      exit 2 ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 3 ] || usage
release=$1 abi=$2 out=$3
case "$abi" in
  armeabi-v7a) arches=(arm) ;;
  arm64-v8a) arches=(arm64 arm) ;;
  x86) arches=(x86) ;;
  x86_64) arches=(x86_64 x86) ;;
  *) echo "$prog: unknown ABI $abi" >&2; exit 2 ;;
esac
kit=${ANDROID_SECCOMP_KIT:-$root/../shared/android-seccomp-kit}
if [ ! -f "$kit/SHA256SUMS" ]; then
  echo "$prog: no seccomp kit at $kit (ANDROID_SECCOMP_KIT): no policies, no filter"
  exit 3
fi
table=$root/scripts/android/seccomp-app-filter/glibc-calls.tsv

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
arguments=()
for arch in "${arches[@]}"; do
  /usr/bin/python3 "$root/scripts/android/seccomp-policy-check.py" --kit "$kit" \
    --app-policy "$release" "$arch" > "$names/$arch"
  arguments+=("$arch=$names/$arch")
done
if [ "$library" = glibc ]; then
  for arch in "${arches[@]}"; do
    allowed=() enosys=() refused=()
    while IFS=$'\t' read -r row_arch call kind bionic reason; do
      case "$row_arch" in ''|'#'*) continue ;; esac
      [ -n "$reason" ] || { echo "$prog: $table: a row of $row_arch $call without a reason" >&2; exit 1; }
      [ "$row_arch" = "$arch" ] || continue
      if grep -qx -- "$call" "$names/$arch"; then
        continue  # the policy allows it already
      fi
      case "$kind" in
        start-up) allowed+=("$call") ;;
        spelling)
          [ "$bionic" != - ] || { echo "$prog: $table: $arch $call: a spelling of no call" >&2; exit 1; }
          if grep -qx -- "$bionic" "$names/$arch"; then
            allowed+=("$call")
          else
            refused+=("$call")
          fi ;;
        enosys-threads) [ "$threads" = no ] || enosys+=("$call") ;;
        *) echo "$prog: $table: $arch $call: unknown kind '$kind'" >&2; exit 1 ;;
      esac
    done < "$table"
    if [ ${#allowed[@]} -gt 0 ]; then
      printf '%s\n' "${allowed[@]}" > "$names/$arch.allow"
      arguments+=(--allow "$arch=$names/$arch.allow")
    fi
    if [ ${#enosys[@]} -gt 0 ]; then
      printf '%s\n' "${enosys[@]}" > "$names/$arch.enosys"
      arguments+=(--enosys "$arch=$names/$arch.enosys")
    fi
    echo "glibc $arch: allowed ${allowed[*]:-nothing}; ENOSYS ${enosys[*]:-nothing}${refused:+; refused, as the policy refuses the call bionic makes instead: ${refused[*]}}"
  done
fi
"$tool" "$out" "${arguments[@]}"
