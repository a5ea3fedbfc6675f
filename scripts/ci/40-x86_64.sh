#!/usr/bin/env bash
# fetch-first
# prepare-in-background
# Android's x86_64 ABI on glibc: every run of scripts/runs.tsv's android rows
# on the build of preset x86_64-linux-gnu, natively, and in the device root
# (scripts/harness/device.py) under Android's app seccomp filters.
#
#   scripts/ci/40-x86_64.sh          build, run and judge
#   scripts/ci/40-x86_64.sh fetch    only download what it needs (before the
#                                    package audit)
#   scripts/ci/40-x86_64.sh prepare  only build (run-steps.sh does this in the
#                                    background of the steps before)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec /usr/bin/python3 "$root/scripts/harness" "${1:-run}" x86_64
