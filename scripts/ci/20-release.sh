#!/usr/bin/env bash
# Optimised builds of the driver, warnings as errors.  The driver's checks
# must stay active with NDEBUG, since many of them hold the very call they
# check: a Release build (g++) runs one normal pass and the driver's test
# suite, whose refused configurations prove that a failing check still
# aborts; a MinSizeRel build (clang) runs one normal pass and one refused
# configuration.  The production mode runs in step 10's full ctest runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

source "$root/scripts/driver-lines.sh"
work_root=$(mktemp -d)
trap 'rm -rf "$work_root"' EXIT

# One normal pass: nine lines in order, exit status 0, nothing on standard
# error, and nothing left in the work root.
normal_pass() {
  local driver=$1 out=$work_root/out err=$work_root/err status=0
  mkdir "$work_root/root"
  VORLANE_PROCESS_TEST_WORK_ROOT=$work_root/root "$driver" >"$out" 2>"$err" || status=$?
  cat "$out"
  if [ "$status" -ne 0 ]; then
    echo "normal pass: exit status $status" >&2
    cat "$err" >&2
    return 1
  fi
  if [ -s "$err" ]; then
    echo "normal pass: output on standard error:" >&2
    cat "$err" >&2
    return 1
  fi
  check_driver_lines "normal pass" "$out" "${normal_pass_lines[@]}" || return 1
  if [ -n "$(ls -A "$work_root/root")" ]; then
    echo "normal pass: left behind: $(ls -A "$work_root/root")" >&2
    return 1
  fi
  rmdir "$work_root/root"
}

# A relative work root must stop the driver by abort, with the check's text.
refused_configuration() {
  local driver=$1 err=$work_root/err status=0
  VORLANE_PROCESS_TEST_WORK_ROOT=relative "$driver" >"$work_root/out" 2>"$err" || status=$?
  # 134: the shell's status for a process ended by SIGABRT.
  if [ "$status" -ne 134 ] || [ -s "$work_root/out" ] ||
     ! grep -qF "Assertion \`workRoot[0] == '/'' failed" "$err"; then
    echo "refused configuration: exit status $status" >&2
    cat "$err" >&2
    return 1
  fi
}

release=$root/build/ci-release-g++
CXX=g++ cmake -S "$root" -B "$release" -DCMAKE_BUILD_TYPE=Release \
  -DBUSINESS_UID_HOLDER_WERROR=ON
cmake --build "$release" -j "$(nproc)"
normal_pass "$release/driver/business_uid_holder_process_test"
ctest --test-dir "$release" --output-on-failure -j 2 -L driver -LE production

minsize=$root/build/ci-minsizerel-clang++
CXX=clang++ cmake -S "$root" -B "$minsize" -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DBUSINESS_UID_HOLDER_WERROR=ON -DBUSINESS_UID_HOLDER_BUILD_TESTS=OFF
cmake --build "$minsize" --target business_uid_holder_process_test -j "$(nproc)"
normal_pass "$minsize/driver/business_uid_holder_process_test"
refused_configuration "$minsize/driver/business_uid_holder_process_test"
