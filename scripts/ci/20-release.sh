#!/usr/bin/env bash
# Optimised builds of the driver, warnings as errors.  The driver's checks
# must stay active with NDEBUG, since many of them hold the very call they
# check: a Release build with g++ (preset release-gcc) and a MinSizeRel
# build with clang each run one normal pass and one refused configuration,
# which must stop at its check.  The driver's test suite, whose refused
# configurations prove the same of every check, runs with NDEBUG in step
# 10's clang Release build (preset release).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

work_root=$(mktemp -d)
trap 'rm -rf "$work_root"' EXIT

# One normal pass, judged as every pass is (scripts/harness/judge_driver.py):
# nine lines in order within the driver's bounds, exit status 0, nothing on
# standard error, and nothing left in the work root.
normal_pass() {
  local driver=$1 out=$work_root/out err=$work_root/err status=0
  mkdir "$work_root/root"
  VORLANE_PROCESS_TEST_WORK_ROOT=$work_root/root "$driver" >"$out" 2>"$err" || status=$?
  cat "$out"
  /usr/bin/python3 "$root/scripts/harness/judge_driver.py" normal "exit $status" "$out" "$err" \
    --work-root "$work_root/root" || return 1
  rmdir "$work_root/root"
}

# A relative work root must stop the driver at its check, by abort.
refused_configuration() {
  local driver=$1 status=0
  VORLANE_PROCESS_TEST_WORK_ROOT=relative "$driver" >"$work_root/out" 2>"$work_root/err" ||
    status=$?
  /usr/bin/python3 "$root/scripts/harness/judge_driver.py" aborts "exit $status" "$work_root/out" \
    "$work_root/err" --check "workRoot[0] == '/'"
}

# g++'s Release build of the driver alone: its tests run with NDEBUG in
# step 10's clang Release build (preset release).
cmake --preset release-gcc
cmake --build --preset release-gcc -j "$(nproc)" --target business_uid_holder_process_test
normal_pass "$root/build/release-gcc/driver/business_uid_holder_process_test"
refused_configuration "$root/build/release-gcc/driver/business_uid_holder_process_test"

minsize=$root/build/ci-minsizerel-clang++
CXX=clang++ cmake -S "$root" -B "$minsize" -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DBUSINESS_UID_HOLDER_WERROR=ON -DBUSINESS_UID_HOLDER_BUILD_TESTS=OFF
cmake --build "$minsize" --target business_uid_holder_process_test -j "$(nproc)"
normal_pass "$minsize/driver/business_uid_holder_process_test"
refused_configuration "$minsize/driver/business_uid_holder_process_test"
