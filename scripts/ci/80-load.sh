#!/usr/bin/env bash
# The driver's normal pass, 30 times in a row, on CPUs kept busy by
# competing loops: every run must pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
LOAD_RUNS=30 bash "$root/scripts/load/load-driver.sh"
