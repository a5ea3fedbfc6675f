#!/usr/bin/env bash
# fetch-first
# prepare-in-background
# beside-the-step-before
# Android's armeabi-v7a ABI on glibc: every run of scripts/runs.tsv's android rows
# on the build of preset arm-linux-gnueabihf, under qemu-user and on the emulated ARMv7 machine, and in the device root
# (scripts/harness/device.py) under Android's app seccomp filters.
#
#   scripts/ci/43-armeabi-v7a.sh          build, run and judge
#   scripts/ci/43-armeabi-v7a.sh fetch    only download what it needs (before the
#                                    package audit)
#   scripts/ci/43-armeabi-v7a.sh prepare  only build (run-steps.sh does this in the
#                                    background of the steps before)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec /usr/bin/python3 "$root/scripts/harness" "${1:-run}" armeabi-v7a
