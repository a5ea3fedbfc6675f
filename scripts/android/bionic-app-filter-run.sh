#!/usr/bin/env bash
# Runs one ABI's bionic build (scripts/android/bionic-build.sh) natively under
# Android's app seccomp filters, as zygote runs every app since Android 8.0:
# a system call outside the release's app policy traps, and SIGSYS kills the
# caller.  Called by scripts/android/bionic-run.sh where the build runs on
# this machine's own kernel (x86_64, and x86 where the kernel runs i386
# programs).
#
#   scripts/android/bionic-app-filter-run.sh ABI BUILD_DIR
#
# The filters come from scripts/android/seccomp-app-filter.sh (the kit's
# policy files, built with libseccomp); the build's
# tests/business_uid_holder_app_filter_exec installs one and executes the
# program.  Each program gets the SDK level of the release, so that the
# runner takes the wait path of a device of that release; the tests learn the
# filter from BUSINESS_UID_HOLDER_TEST_APP_FILTER.
#   Android 13, 14 and 15 at SDK 33, 34 and 35, side by side: the driver's
#   normal pass under the release's filter (every line checked, exit status
#   0, nothing on standard error, an empty work root), then the runner's
#   suites (business_uid_holder_runner_tests_pidfd and _fallback, all of
#   their tests).  The suites' shells and tools are this machine's glibc
#   programs, which any app filter kills as they start: the suites run under
#   the release's filter with --host-programs (seccomp-app-filter.sh), where
#   the program under test, runner and child set-up included, still meets
#   the app policy alone, and only calls from those programs' code, far
#   above the test program, may also make the few calls of glibc's start-up
#   and the shells.  (Under the plain filter the tests that start one of
#   them are skipped, and say so: tests/runner/runner_harness.cpp.)
#   The controls, beside them: under Android 10's filter the normal pass at
#   SDK 33, which asks for a pidfd, must be killed by SIGSYS, and at SDK 29
#   (Android 10's own) must pass; under Android 11's, the normal pass at
#   SDK 30.
# Prints, per release, the driver's result and each suite's passed, skipped
# and failed tests with every skip reason and its count.  Writes to
# BUILD_DIR/bionic-run/app-filter/.  Exits 1 when anything failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 2 ] || { echo "usage: $0 ABI BUILD_DIR" >&2; exit 2; }
abi=$1
build=$(cd "$2" && pwd)
source "$root/scripts/driver-lines.sh"
source "$root/scripts/android/app-filter-runs.sh"

loader=$build/tests/business_uid_holder_app_filter_exec
driver=$build/driver/business_uid_holder_process_test
suites=(business_uid_holder_runner_tests_pidfd business_uid_holder_runner_tests_fallback)
for program in "$loader" "$driver" "${suites[@]/#/$build/tests/runner/}"; do
  [ -x "$program" ] || { echo "app-filter: $program is not built" >&2; exit 1; }
done
# The host programs' allowance holds the program under test to the app
# policy only while all of it lies below 4 GiB: a static executable at a
# fixed address, as bionic-build.sh links it, not a position-independent one.
for suite in "${suites[@]}"; do
  program=$build/tests/runner/$suite
  if ! readelf -hW "$program" | grep -qE '^ *Type: +EXEC '; then
    echo "app-filter: $program is not a fixed-address executable" >&2
    exit 1
  fi
  end=0
  while read -r address size; do
    [ $((address + size)) -le "$end" ] || end=$((address + size))
  done < <(readelf -lW "$program" | awk '$1 == "LOAD" { print $3, $6 }')
  if [ "$end" -eq 0 ] || [ "$end" -ge $((1 << 32)) ]; then
    echo "app-filter: $program does not lie below 4 GiB" >&2
    exit 1
  fi
done
out=$build/bionic-run/app-filter
rm -rf "$out"
mkdir -p "$out"

started=$SECONDS
releases=("${app_filter_releases[@]}")
filtered=()
for entry in "${releases[@]}" "${app_filter_controls[@]}"; do
  [[ " ${filtered[*]} " == *" ${entry%%:*} "* ]] || filtered+=("${entry%%:*}")
done
for release in "${filtered[@]}"; do
  bash "$root/scripts/android/seccomp-app-filter.sh" "$release" "$abi" \
    "$out/android-$release.bpf" | sed "s/^/app-filter: Android $release: libseccomp /"
done
for entry in "${releases[@]}"; do
  bash "$root/scripts/android/seccomp-app-filter.sh" --host-programs "${entry%:*}" "$abi" \
    "$out/android-${entry%:*}-host.bpf" >/dev/null
done
sigsys=$(kill -l SYS)

# under FILTER SDK LABEL PROGRAM [ARGUMENT]... runs the program under
# android-FILTER.bpf (FILTER is a release, or RELEASE-host) at that SDK
# level, output in LABEL.out and LABEL.err, its exit status in LABEL.status.
under() {
  local filter=$1 sdk=$2 label=$3 status=0 release=${1%-host}
  shift 3
  rm -rf "$out/work-root-$label"
  mkdir -p "$out/work-root-$label"
  # A background job of a shell without job control starts with SIGINT and
  # SIGQUIT ignored, which the signal-state tests would find in what the
  # child inherits: every signal is set back to its default.
  env --default-signal BUSINESS_UID_HOLDER_TEST_SDK_LEVEL="$sdk" \
    BUSINESS_UID_HOLDER_TEST_APP_FILTER="Android $release $abi" \
    VORLANE_PROCESS_TEST_WORK_ROOT="$out/work-root-$label" \
    "$loader" "$out/android-$filter.bpf" "$@" \
    > "$out/$label.out" 2> "$out/$label.err" || status=$?
  echo "$status" > "$out/$label.status"
}

# A release's runs, one after the other: the driver, then each suite.
release_runs() {
  local release=$1 sdk=$2 suite
  under "$release" "$sdk" "driver-$release" "$driver"
  for suite in "${suites[@]}"; do
    under "$release-host" "$sdk" "$suite-$release" "$build/tests/runner/$suite"
  done
}

# Every run side by side: most of their time is spent waiting for children.
pids=()
for entry in "${releases[@]}"; do
  release_runs "${entry%:*}" "${entry#*:}" &
  pids+=($!)
done
(
  for entry in "${app_filter_controls[@]}"; do
    IFS=: read -r release sdk _ <<< "$entry"
    under "$release" "$sdk" "control-$release-sdk$sdk" "$driver"
  done
) &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid"; done

failed=0
# passing_driver LABEL WHAT: a normal pass that must pass.
passing_driver() {
  local label=$1 what=$2 status result=0
  status=$(cat "$out/$label.status")
  if [ "$status" -ne 0 ]; then
    echo "app-filter: $what: the driver ended with status $status" >&2
    result=1
  fi
  if [ -s "$out/$label.err" ]; then
    echo "app-filter: $what: the driver wrote to standard error:" >&2
    sed 's/^/  /' "$out/$label.err" >&2
    result=1
  fi
  check_driver_lines "app-filter: $what" "$out/$label.out" "${normal_pass_lines[@]}" || result=1
  if [ -n "$(ls -A "$out/work-root-$label")" ]; then
    echo "app-filter: $what: the driver left $(ls -A "$out/work-root-$label") in its work root" >&2
    result=1
  fi
  if [ "$result" -eq 0 ]; then
    echo "app-filter: $what: driver normal pass, all ${#normal_pass_lines[@]} lines PASS"
  else
    failed=1
  fi
}

# suite_result LABEL WHAT: the GoogleTest summary of one suite's run
# (bionic_summary.py --log).
suite_result() {
  local label=$1 what=$2
  /usr/bin/python3 "$root/scripts/android/bionic_summary.py" --log "app-filter: $what" \
    "$out/$label.out" "$(cat "$out/$label.status")" || failed=1
}

for entry in "${releases[@]}"; do
  release=${entry%:*} sdk=${entry#*:}
  passing_driver "driver-$release" "Android $release $abi at SDK $sdk"
  for suite in "${suites[@]}"; do
    suite_result "$suite-$release" "Android $release $abi at SDK $sdk, ${suite#business_uid_holder_}"
  done
done

# The controls.
for entry in "${app_filter_controls[@]}"; do
  IFS=: read -r release sdk expect <<< "$entry"
  label=control-$release-sdk$sdk
  if [ "$expect" = pass ]; then
    passing_driver "$label" "Android $release $abi at SDK $sdk"
    continue
  fi
  status=$(cat "$out/$label.status")
  if [ "$status" -eq $((128 + sigsys)) ] && [ ! -s "$out/$label.out" ]; then
    echo "app-filter: Android $release $abi at SDK $sdk: killed by SIGSYS at its first pidfd_open, as it must be"
  else
    echo "app-filter: Android $release $abi at SDK $sdk: ended with status $status, not killed by SIGSYS" \
      "(signal $sigsys) before its first line:" >&2
    sed 's/^/  /' "$out/$label.out" "$out/$label.err" >&2
    failed=1
  fi
done

echo "app-filter: $abi took $((SECONDS - started)) s"
[ "$failed" -eq 0 ] || { echo "app-filter: $abi FAILED" >&2; exit 1; }
echo "app-filter: $abi passed"
