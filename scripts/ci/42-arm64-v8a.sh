#!/usr/bin/env bash
# fetch-first
# prepare-in-background
# Android's arm64-v8a ABI on glibc: every run of scripts/runs.tsv's android rows
# on the build of preset aarch64-linux-gnu, under qemu-user and on the emulated AArch64 machine, and in the device root
# (scripts/harness/device.py) under Android's app seccomp filters.
#
#   scripts/ci/42-arm64-v8a.sh          build, run and judge
#   scripts/ci/42-arm64-v8a.sh fetch    only download what it needs (before the
#                                    package audit)
#   scripts/ci/42-arm64-v8a.sh prepare  only build (run-steps.sh does this in the
#                                    background of the steps before)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec /usr/bin/python3 "$root/scripts/harness" "${1:-run}" arm64-v8a
