#!/usr/bin/env bash
# scripts/android/sepolicy.py, Android's platform SELinux policy built with
# Debian's tools, against its own tables (scripts/android/test_sepolicy.py):
# every release's labels of the device's paths and its untrusted apps'
# domains and levels, the order of precedence on fixtures of its own, and one
# build of Android 13's policy with its cache, its lock and the proof that
# our one extra rule is zygote's alone.  The runs under each release's
# policy, enforcing, are the targets' (steps 40 to 43, scripts/runs.tsv's
# selinux runs).
#
# The policy's sources are ../shared/android-sepolicy-kit beside the
# checkout, or the directory ANDROID_SEPOLICY_KIT names; without them the step
# says why and skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
kit=${ANDROID_SEPOLICY_KIT:-$root/../shared/android-sepolicy-kit}
if [ ! -f "$kit/SHA256SUMS" ]; then
  exec /usr/bin/python3 "$root/scripts/harness" skip "no Android SELinux kit at $kit"
fi
exec /usr/bin/python3 "$root/scripts/android/test_sepolicy.py"
