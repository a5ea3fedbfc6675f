#!/usr/bin/env bash
# fetch-first
# prepare-in-background
# emulated-machine: armv7
# emulated-machine: aarch64
# emulated-machine: i386
# On Android's own C library: the driver and the test suites, built with the
# Android presets and linked statically against real bionic (NDK r25,
# Android 13), run on all four ABIs.
#
#   - the toolchain (scripts/android/bionic-toolchain.sh, into
#     build/bionic/toolchain): a real NDK r25c where ANDROID_NDK_HOME names
#     one, else the bionic kit's link-capable stand-in (its static C library
#     and LLVM 14's prebuilt C++ runtime for each ABI);
#   - each ABI built with its preset (scripts/android/bionic-build.sh, into
#     build/bionic/ABI), and beside them Android's system shell, mksh R59c,
#     for each ABI, and toybox, Android's tools (scripts/android/userland-build.sh,
#     into build/bionic/userland);
#   - each ABI run where it can run (scripts/android/bionic-run.sh): x86_64
#     here, x86 here or on the emulated i386 machine, armeabi-v7a and
#     arm64-v8a on the emulated ARMv7 and AArch64 machines, with qemu-user
#     for the tests that need no real kernel.  The driver in both modes and
#     every suite but the stress run, with the SDK level of a device that
#     watches its child through a pidfd (33) and of one that polls (30),
#     both levels in one boot of each emulated machine.
#     Under Android's app seccomp filters: the driver's normal pass under
#     Android 13's, 14's and 15's, with the controls under 10's and 11's;
#     and the runner's suites as an app on a device runs them, in a root of
#     Android's shape whose only shell and tools are Android's mksh and
#     toybox, under those three filters at once (natively in
#     scripts/android/device-layout.sh, on the machines in their device
#     step), with the runner called there with no override at all; there
#     everything runs as the shell user from /data/local/tmp, at the SDK
#     level of the root's property area (scripts/android/device-root.sh).
#     Natively, the shells' contract through Android's mksh too, the
#     driver's normal pass in that root, and the property area read back.
#
#   scripts/ci/27-bionic.sh          the whole step
#   scripts/ci/27-bionic.sh fetch    only make the toolchain and download
#                                    mksh's and toybox's sources (before the
#                                    package audit)
#   scripts/ci/27-bionic.sh prepare  only the toolchain and the builds, which
#                                    scripts/run-steps.sh starts in the
#                                    background of the steps before this one
#                                    ("# prepare-in-background"); the whole
#                                    step then finds them done
#   BIONIC_ABIS="x86_64 x86"         only these ABIs
#
# Without the kits beside the checkout (../shared/android-ndk-kit and
# ../shared/android-bionic-kit), the step says so and skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
case "${1:-}" in
  ""|fetch|prepare) ;;
  *) echo "usage: $0 [fetch|prepare]" >&2; exit 2 ;;
esac

# Exit status 3: the kits are missing, which the toolchain script has said.
status=0
if [ "${1:-}" = fetch ]; then
  bash scripts/android/bionic-toolchain.sh fetch || status=$?
  [ "$status" -ne 3 ] || exit 0
  [ "$status" -ne 0 ] || bash scripts/android/userland-build.sh fetch || status=$?
  exit "$status"
fi

step_started=$(date +%s)
timed() {  # timed LABEL COMMAND...: runs it, says how long it took, and ends as it did
  local label=$1 started rc=0
  shift
  started=$(date +%s)
  "$@" || rc=$?
  echo "bionic: $label took $(( $(date +%s) - started )) s$([ "$rc" -eq 0 ] || echo ", status $rc")"
  return "$rc"
}

timed toolchain bash scripts/android/bionic-toolchain.sh || status=$?
if [ "$status" -eq 3 ]; then
  echo "bionic: skipped: no Android kits beside this checkout"
  exit 0
fi
[ "$status" -eq 0 ] || exit "$status"

# Every ABI is built and run, whatever another did, so that one failure
# does not hide the rest.
source scripts/runs.sh
read -r -a abis <<< "${BIONIC_ABIS:-$(run_abis bionic)}"
failed=()
built=()
# Android's mksh and toybox build in the background of the ABIs' builds:
# each compiles one file at a time.
userland_log=$root/build/bionic/userland-build.log
timed "building Android's mksh and toybox" \
  env USERLAND_ABIS="${abis[*]}" bash scripts/android/userland-build.sh > "$userland_log" 2>&1 &
userland_job=$!
for abi in "${abis[@]}"; do
  if timed "building $abi" bash scripts/android/bionic-build.sh "$abi"; then
    built+=("$abi")
  else
    failed+=("building $abi")
  fi
done
userland_status=0
wait "$userland_job" || userland_status=$?
cat "$userland_log"
[ "$userland_status" -eq 0 ] || failed+=("building Android's mksh and toybox")
if [ "${1:-}" = prepare ]; then
  took=$(( $(date +%s) - step_started ))
  if [ ${#failed[@]} -gt 0 ]; then
    echo "bionic: preparing failed after $took s: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g')"
    exit 1
  fi
  echo "bionic: ${abis[*]} built in $took s"
  exit 0
fi
# The runs go in lanes (scripts/runs.tsv): the ABIs of a lane one after the
# other, the lanes side by side.  Each run's output is kept in
# build/bionic/run-ABI.log and shown, in the table's order, once all have
# ended.
declare -A lane_abis
for abi in "${built[@]}"; do
  lane=$(run_field "$abi" bionic lane)
  lane_abis[$lane]+=" $abi"
done
lane_jobs=()
for lane in "${!lane_abis[@]}"; do
  ( for abi in ${lane_abis[$lane]}; do
      rm -f "$root/build/bionic/run-$abi.failed"
      timed "running $abi (lane $lane)" bash scripts/android/bionic-run.sh "$abi" \
        > "$root/build/bionic/run-$abi.log" 2>&1 || touch "$root/build/bionic/run-$abi.failed"
    done ) &
  lane_jobs+=($!)
done
for job in "${lane_jobs[@]}"; do wait "$job" || true; done
for abi in "${built[@]}"; do
  echo "=== bionic: the run of $abi"
  cat "$root/build/bionic/run-$abi.log"
  [ ! -f "$root/build/bionic/run-$abi.failed" ] || failed+=("running $abi")
done
took=$(( $(date +%s) - step_started ))
if [ ${#failed[@]} -gt 0 ]; then
  echo "bionic: failed after $took s: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g')"
  exit 1
fi
echo "bionic: ${abis[*]} passed in $took s"
