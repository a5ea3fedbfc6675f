# Sourced by scripts/android/device-layout.sh (natively) and
# scripts/emulation/emulated-machine.sh (the emulated machines' device step),
# and packed for the machine's plan: the one description of the root of
# Android's shape that both run programs in.
#
#   device_root_fill ROOT USERLAND             its files (below)
#   device_root_owners ROOT                    their owners
#   device_root_devices ROOT                   its /dev, once ROOT/dev is a
#                                              file system of its own
#   device_root_properties ROOT ABI SDK [ABILIST]
#                                              its property area, at
#                                              ROOT/dev/__properties__
#   device_root_property_lines ABI SDK [ABILIST]
#                                              the properties it holds
#
# The user and group a device's shell runs as (AID_SHELL), and where it
# runs programs: the programs of a device root run so.
device_root_shell_id=2000
device_root_home=/data/local/tmp

# device_root_fill ROOT USERLAND fills the directory ROOT with:
#   /system/bin/sh      USERLAND/mksh, Android's mksh
#                       (scripts/android/userland-build.sh)
#   /system/bin/...     where USERLAND holds them, toybox and a link to it
#                       for each of USERLAND/toybox-commands; env is
#                       USERLAND/env, built alone, since a test starts env as
#                       the runner's shell, which is started as "sh", a name
#                       that toybox would take for the command to run
#   /system/bin/getprop USERLAND/getprop, where it is there: what the C
#                       library reads from the property area
#   /system/bin/pm      the stand-in package manager,
#                       scripts/android/device-pm
#   /bin                a link to /system/bin, as on Android 10 and later
#   /data/local/tmp     for the programs, as adb's place for them: mode 0771,
#                       owned by the shell user (device_root_shell_id), as
#                       on a device, below /data (0771, system's) and
#                       /data/local (0751, root's)
#   /dev, /proc         empty, for the caller to mount (/dev with
#                       device_root_devices)
device_root_fill() {
  local root=$1 userland=$2 command
  mkdir -p "$root/system/bin" "$root/data/local/tmp" "$root/dev" "$root/proc"
  chmod 0771 "$root/data" "$root/data/local/tmp"
  chmod 0751 "$root/data/local"
  ln -s system/bin "$root/bin"
  cp "$userland/mksh" "$root/system/bin/sh"
  if [ -f "$userland/toybox-commands" ]; then
    cp "$userland/toybox" "$root/system/bin/toybox"
    chmod 0755 "$root/system/bin/toybox"
    while read -r command; do
      ln -s toybox "$root/system/bin/$command"
    done < "$userland/toybox-commands"
    rm -f "$root/system/bin/env"
    cp "$userland/env" "$root/system/bin/env"
  fi
  [ ! -f "$userland/getprop" ] || install -m 0755 "$userland/getprop" "$root/system/bin/getprop"
  cp "$(dirname "${BASH_SOURCE[0]}")/device-pm" "$root/system/bin/pm"
  chmod 0755 "$root/system/bin/sh" "$root/system/bin/pm"
  device_root_owners "$root"
}

# device_root_owners ROOT gives /data to system and /data/local/tmp, with
# everything in it, to the shell user, as adb's push leaves the programs
# there; all else stays root's.  For any POSIX shell, like
# device_root_devices: the emulated machine's plan calls it again, since
# its initramfs holds every file as root's.
device_root_owners() {
  chown 1000:1000 "$1/data" &&
    chown -R "$device_root_shell_id:$device_root_shell_id" "$1/data/local/tmp"
}

# The devices of a root whose /dev is a file system of its own (a tmpfs, or
# the emulated machine's initramfs), so that the property area laid there is
# what its programs find at /dev/__properties__: the nodes a program uses,
# bound from the machine's /dev, and a devpts instance of the root's own at
# /dev/pts, whose ptmx is bound at /dev/ptmx (the machine's ptmx would look
# for its terminals beside itself, outside the root).  Written for any POSIX
# shell: the emulated machine's plan (busybox sh) calls it too, and sources
# this file, which the other functions keep parseable there.
device_root_nodes='null zero full random urandom tty'
device_root_devices() {
  for node in $device_root_nodes; do
    : > "$1/dev/$node" && mount -o bind "/dev/$node" "$1/dev/$node" || return 1
  done
  mkdir -p "$1/dev/pts" &&
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$1/dev/pts" &&
    : > "$1/dev/ptmx" && mount -o bind "$1/dev/pts/ptmx" "$1/dev/ptmx"
}

# device_root_property_lines ABI SDK [ABILIST]: the one list of the
# properties a device root holds, NAME=VALUE lines: the SDK level and its
# release, the ABI and the ABIs it runs (ABILIST, comma-separated; by default
# the ABI and the 32-bit ones a device of it runs too).  A device before
# Android 5 has no ABI list, but names a second ABI.
device_root_property_lines() {
  local abi=$1 sdk=$2 abilist=${3:-} release
  case "$abi" in
    x86_64) abilist=${abilist:-x86_64,x86} ;;
    x86) abilist=${abilist:-x86} ;;
    arm64-v8a) abilist=${abilist:-arm64-v8a,armeabi-v7a,armeabi} ;;
    armeabi-v7a) abilist=${abilist:-armeabi-v7a,armeabi} ;;
    *) echo "device-root: no ABI $abi" >&2; return 2 ;;
  esac
  case "$sdk" in
    19) release=4.4 ;; 20) release=4.4W ;; 21) release=5.0 ;; 22) release=5.1 ;;
    23) release=6.0 ;; 24) release=7.0 ;; 25) release=7.1 ;; 26) release=8.0.0 ;;
    27) release=8.1.0 ;; 28) release=9 ;; 29) release=10 ;; 30) release=11 ;;
    31|32) release=12 ;; 33) release=13 ;; 34) release=14 ;; 35) release=15 ;;
    *) echo "device-root: no Android release of SDK level '$sdk'" >&2; return 2 ;;
  esac
  echo "ro.build.version.sdk=$sdk"
  echo "ro.build.version.release=$release"
  echo "ro.product.cpu.abi=$abi"
  if [ "$sdk" -ge 21 ]; then
    echo "ro.product.cpu.abilist=$abilist"
  else
    case "$abilist" in
      *,*) abilist=${abilist#*,}; echo "ro.product.cpu.abi2=${abilist%%,*}" ;;
    esac
  fi
}

# device_root_property_tool prints the path of the host program that writes
# a property area (scripts/android/property-area/property_area.cpp), built
# with the host's g++ where missing or older than its source.
device_root_property_tool() {
  local here source tool
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  source=$here/property-area/property_area.cpp
  tool=$here/../../build/bionic/property-area/property_area
  if [ ! "$tool" -nt "$source" ]; then
    mkdir -p "$(dirname "$tool")"
    g++ -std=c++17 -O2 -Wall -Wextra -Werror -o "$tool.$$" "$source" && mv "$tool.$$" "$tool" ||
      { echo "device-root: the property area's writer did not build" >&2; return 1; }
  fi
  echo "$tool"
}

# device_root_properties ROOT ABI SDK [ABILIST] lays the property area of
# device_root_property_lines at ROOT/dev/__properties__, as init lays it
# before property contexts were split: one file, owner 0:0, mode 0444,
# which bionic maps as its program starts.  ROOT/dev must be the root's own
# (device_root_devices), not the machine's /dev bound there.
device_root_properties() {
  local root=$1 tool lines
  shift
  tool=$(device_root_property_tool) || return 1
  lines=$(device_root_property_lines "$@") || return 2
  # One argument for each line.
  (IFS='
' && set -f && "$tool" "$root/dev/__properties__" $lines) &&
    chown 0:0 "$root/dev/__properties__" && chmod 0444 "$root/dev/__properties__"
}
