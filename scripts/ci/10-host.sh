#!/usr/bin/env bash
# This machine's own builds, warnings as errors: g++ (preset debug) and clang
# (release, with the benchmarks) with every test, both runner paths, the
# reliability suites, the stress run and the driver in both of its modes;
# and the driver's tests against the runner that never uses a pidfd
# (fallback).  The runs are scripts/runs.tsv's for these targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec /usr/bin/python3 "$root/scripts/harness" run host-debug host-release host-fallback
