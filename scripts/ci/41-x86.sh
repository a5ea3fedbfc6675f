#!/usr/bin/env bash
# fetch-first
# prepare-in-background
# beside-the-step-before
# Android's x86 ABI on glibc: every run of scripts/runs.tsv's android rows
# on the build of preset i386, natively where this kernel runs i386 programs, else under qemu-user and on the emulated i386 machine, and in the device root
# (scripts/harness/device.py) under Android's app seccomp filters.
#
#   scripts/ci/41-x86.sh          build, run and judge
#   scripts/ci/41-x86.sh fetch    only download what it needs (before the
#                                    package audit)
#   scripts/ci/41-x86.sh prepare  only build (run-steps.sh does this in the
#                                    background of the steps before)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec /usr/bin/python3 "$root/scripts/harness" "${1:-run}" x86
