# Sourced by scripts/android/device-layout.sh (natively) and
# scripts/emulation/emulated-machine.sh (the emulated machines' device step):
# the one description of the root of Android's shape that both run programs in.
#
# device_root_fill ROOT USERLAND fills the directory ROOT with:
#   /system/bin/sh      USERLAND/mksh, Android's mksh
#                       (scripts/android/userland-build.sh)
#   /system/bin/...     where USERLAND holds them, toybox and a link to it
#                       for each of USERLAND/toybox-commands; env is
#                       USERLAND/env, built alone, since a test starts env as
#                       the runner's shell, which is started as "sh", a name
#                       that toybox would take for the command to run
#   /system/bin/pm      the stand-in package manager,
#                       scripts/android/device-pm
#   /bin                a link to /system/bin, as on Android 10 and later
#   /data/local/tmp     for the programs, as adb's place for them
#   /dev, /proc         empty, for the caller to mount
device_root_fill() {
  local root=$1 userland=$2 command
  mkdir -p "$root/system/bin" "$root/data/local/tmp" "$root/dev" "$root/proc"
  chmod 0771 "$root/data" "$root/data/local" "$root/data/local/tmp"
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
  cp "$(dirname "${BASH_SOURCE[0]}")/device-pm" "$root/system/bin/pm"
  chmod 0755 "$root/system/bin/sh" "$root/system/bin/pm"
}
