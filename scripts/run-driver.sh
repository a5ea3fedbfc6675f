#!/usr/bin/env bash
# Builds the verification driver for this host and runs it once.
#   scripts/run-driver.sh [--production-timeout]
# A Linux host has no /data/local/tmp, so the driver's work root is a fresh
# temporary directory here.  Set BUILD_DIR or BUILD_TYPE to change the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/driver-host}
type=${BUILD_TYPE:-Release}

if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null; then
  "$root/scripts/install-deps.sh" core
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$type" \
  -DBUSINESS_UID_HOLDER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target business_uid_holder_process_test -j "$(nproc)" >/dev/null

work_root=$(mktemp -d)
trap 'rm -rf "$work_root"' EXIT
status=0
VORLANE_PROCESS_TEST_WORK_ROOT=$work_root \
  "$build/driver/business_uid_holder_process_test" "$@" || status=$?
exit "$status"
