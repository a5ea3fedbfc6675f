#!/usr/bin/env bash
# On Android's own C library: the four ABIs built with an engineer's real
# NDK (ANDROID_NDK_HOME, r25c for API 19), linked statically with the tests,
# and run as the glibc builds of the same ABIs are (scripts/runs.tsv's
# android rows: natively, under qemu-user, on the emulated machines, under
# the app seccomp filters and in the device root, with Android's mksh and
# toybox built by the same NDK).  Without a real NDK there is no bionic on
# this machine, and the step says so and skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec /usr/bin/python3 "$root/scripts/harness" run bionic-x86_64 bionic-x86 bionic-arm64-v8a bionic-armeabi-v7a
