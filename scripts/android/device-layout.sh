#!/usr/bin/env bash
# Runs a static program where /system/bin/sh and /system/bin/pm are what a
# device has there, so that the runner can be called with no override at all.
#
#   scripts/android/device-layout.sh [--stage FILE]... [--properties ABI SDK] USERLAND [NAME=VALUE]... PROGRAM [ARGUMENT]...
#
# In a mount namespace of its own (unshare --mount), a fresh tmpfs becomes
# the root (unshare --root) and holds only:
#   /system/bin/sh          USERLAND/mksh, Android's mksh
#                           (scripts/android/userland-build.sh)
#   /system/bin/...         where USERLAND holds them, toybox and its
#                           commands (USERLAND/toybox-commands), env the one
#                           built alone, USERLAND/env
#   /bin                    a link to /system/bin, as on Android 10 and later
#   /system/bin/pm          a small script in place of the package manager
#                           (scripts/android/device-pm),
#                           which says which shell runs it, as what and with
#                           what, and ends as asked ("exit N"); the runner's
#                           tests/runner/runner_device_test.cpp expects
#                           exactly its output
#   /dev                    the root's own, with the machine's device
#                           nodes bound in and a devpts of its own
#                           (device_root_devices), and with --properties
#                           the property area of a device of that ABI and
#                           SDK level (device_root_properties), which every
#                           program reads as it starts
#   /proc                   the machine's processes
#   /tmp                    empty, writable by all
#   /data/local/tmp         the shell user's, holding PROGRAM and each FILE
#                           staged (by its own name), owned by that user as
#                           adb's push leaves them
# PROGRAM runs as a device's shell runs it: as the shell user and group
# (device_root_shell_id of scripts/android/device-root.sh), with no
# supplementary groups, from /data/local/tmp.
# PROGRAM must be static: there is no dynamic linker in that root.  It runs
# with an environment of PATH=/system/bin:/system/xbin and the NAME=VALUE
# arguments only (no TMPDIR unless given: mksh then uses /data/local/tmp).
# Nothing of it is visible outside the namespace, and nothing is left behind.
# Ends as PROGRAM did; exits 3, saying why, where this machine cannot make
# the layout (not root, or no mount namespace to be had).
set -euo pipefail
usage="usage: $0 [--stage FILE]... [--properties ABI SDK] USERLAND [NAME=VALUE]... PROGRAM [ARGUMENT]..."
staged=()
while [ "${1:-}" = --stage ]; do
  [ $# -ge 2 ] && [ -f "$2" ] || { echo "device-layout: nothing to stage at '${2:-}'" >&2; exit 2; }
  staged+=("$2")
  shift 2
done
properties=()
if [ "${1:-}" = --properties ]; then
  [ $# -ge 3 ] || { echo "$usage" >&2; exit 2; }
  properties=("$2" "$3")
  shift 3
fi
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
userland=$1
mksh=$userland/mksh
shift
variables=()
while [ $# -gt 0 ] && [[ $1 == [A-Za-z_]*=* ]]; do
  variables+=("$1")
  shift
done
[ $# -ge 1 ] || { echo "device-layout: no program to run" >&2; exit 2; }
program=$1
shift
for file in "$mksh" "$program"; do
  [ -x "$file" ] || { echo "device-layout: no executable $file" >&2; exit 2; }
done
if [ "$(id -u)" != 0 ]; then
  echo "device-layout: needs root (a mount namespace, a tmpfs and chroot): not made"
  exit 3
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "device-layout: no mount namespace to be had here: not made"
  exit 3
fi
unshare=$(command -v unshare)
fill=$(cd "$(dirname "$0")" && pwd)/device-root.sh
if [ ${#properties[@]} -gt 0 ]; then
  source "$fill"
  device_root_property_lines "${properties[@]}" >/dev/null || exit 2
  device_root_property_tool >/dev/null || exit 1
fi

mount_point=$(mktemp -d "${TMPDIR:-/tmp}/device-layout.XXXXXX")
trap 'rmdir "$mount_point"' EXIT

# The layout is made and entered inside the namespace; the tmpfs goes with it.
status=0
unshare --mount --propagation private -- bash -euc '
  root=$1 userland=$2 program=$3 unshare=$4 count=$5 stage_count=$6 fill=$7 properties=$8
  shift 8
  staged=("${@:1:stage_count}")
  shift "$stage_count"
  variables=("${@:1:count}")
  shift "$count"
  mount -t tmpfs -o mode=0755 device-layout "$root"
  source "$fill"
  device_root_fill "$root" "$userland"
  mkdir -p "$root/system/xbin" "$root/tmp"
  chmod 1777 "$root/tmp"
  name=$(basename "$program")
  cp "$program" "$root/data/local/tmp/$name"
  for file in "${staged[@]}"; do cp "$file" "$root/data/local/tmp/"; done
  device_root_owners "$root"
  device_root_devices "$root"
  [ -z "$properties" ] || device_root_properties "$root" $properties
  mount -t proc proc "$root/proc"
  exec env -i PATH=/system/bin:/system/xbin "${variables[@]}" \
    "$unshare" --root="$root" --wd="$device_root_home" \
      --setgid="$device_root_shell_id" --setuid="$device_root_shell_id" \
      "/data/local/tmp/$name" "$@"
' device-layout "$mount_point" "$userland" "$program" "$unshare" "${#variables[@]}" \
  "${#staged[@]}" "$fill" "${properties[*]}" "${staged[@]}" "${variables[@]}" "$@" || status=$?
exit "$status"
