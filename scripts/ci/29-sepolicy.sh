#!/usr/bin/env bash
# fetch-first
# Android's own SELinux policy, built and enforced:
#
#   - scripts/android/sepolicy.py against its tables (scripts/android/
#     test_sepolicy.py): every release's labels of the device's paths and its
#     untrusted apps' domains and levels, the order of precedence on fixtures
#     of its own, and one build of Android 13's policy with its cache, its
#     lock and the proof that our one extra rule is zygote's alone;
#   - the driver on the emulated AArch64, ARMv7 and i386 machines under
#     Android 13's policy, enforcing (scripts/android/selinux/poc.py): a
#     normal pass as the adb shell (u:r:shell:s0) from /data/local/tmp and as
#     untrusted_app and untrusted_app_27 from their native library
#     directories, with no AVC denial in their processes; an app refused
#     (EACCES, an AVC denial) when it executes from its data directory or
#     from /data/local/tmp, and the runner reporting a launch failure when
#     its shell lies in an app's data directory.
#
#   scripts/ci/29-sepolicy.sh          the whole step
#   scripts/ci/29-sepolicy.sh fetch    only download the machines' kernels
#                                      and the shell's sources
#
# The policy's sources are ../shared/android-sepolicy-kit beside the
# checkout, or the directory ANDROID_SEPOLICY_KIT names; without them, or
# where the machines cannot be booted (not root, no qemu), the step says why
# and skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
kit=${ANDROID_SEPOLICY_KIT:-$root/../shared/android-sepolicy-kit}
machines=(aarch64 armv7 i386)

if [ ! -f "$kit/SHA256SUMS" ]; then
  [ "${1:-}" = fetch ] && exit 0
  exec python3 "$root/scripts/harness" skip "no Android SELinux kit at $kit"
fi
if [ "${1:-}" = fetch ]; then
  for arch in "${machines[@]}"; do
    python3 "$root/scripts/android/selinux/poc.py" --arch "$arch" --fetch
  done
  exit 0
fi

python3 "$root/scripts/android/test_sepolicy.py"

for arch in "${machines[@]}"; do
  echo "sepolicy: the driver under Android 13's policy on the emulated $arch machine"
  status=0
  python3 "$root/scripts/android/selinux/poc.py" --arch "$arch" || status=$?
  case $status in
    0) ;;
    3) exec python3 "$root/scripts/harness" skip \
         "sepolicy.py's tests passed; the emulated machines cannot be run here (see above)" ;;
    *) echo "sepolicy: the proof on $arch failed (build/selinux-poc/$arch/report.txt)" >&2
       exit 1 ;;
  esac
done
