#!/usr/bin/env bash
# Runs one ABI's bionic build (scripts/android/bionic-build.sh) where this
# machine can run it, and judges it.
#
#   scripts/android/bionic-run.sh ABI [BUILD_DIR]
#
# ABI is armeabi-v7a, arm64-v8a, x86 or x86_64; BUILD_DIR defaults to
# build/bionic/ABI, and must be built already.
#
# Where it runs:
#   x86_64       natively;
#   x86          natively where the kernel runs i386 programs (i386_native
#                of scripts/emulation/binfmt.sh; I386_EMULATED=1 takes the
#                path below anyway), else as the ARM ABIs, on the i386 machine;
#   armeabi-v7a  under qemu-user what it can run (scripts/emulation/
#   arm64-v8a    qemu-user-tests.sh), and the rest on the emulated armv7 or
#                aarch64 machine (scripts/emulation/emulated-steps.sh): the
#                tests that need a real kernel, a child subreaper or the
#                production mode.  Where qemu-user cannot run the build at
#                all, the machine runs every test: bionic's i386 system calls
#                go through the entry that the kernel names in AT_SYSINFO,
#                which qemu-i386 before 8.1 (Debian 12 has 7.2) does not give.
#
# What runs: outside a device root no property area can be laid, so each
# program takes the SDK level from BUSINESS_UID_HOLDER_TEST_SDK_LEVEL (the
# test build's wrap of __system_property_get); in a device root (natively
# scripts/android/device-layout.sh, on a machine its device step) the
# variable is not set, the root's property area holds the level, and the
# programs run as the shell user from /data/local/tmp (scripts/runs.tsv's
# sdk column says where).
#   SDK level 33, where the runner watches its child through a pidfd: the
#   driver's normal pass and its production mode, each line checked in
#   order, and every test but the stress run (the *_poll and *_fallback
#   programs cover the runner built without the pidfd path);
#   SDK level 30, a device before Android 12, where the runner takes the
#   polling fallback at run time: the driver's normal pass and the two tests
#   that check which path the runner takes
#   (PidfdGate.ANormalPassAsksForAPidfdExactlyWhereTheRunnerMay and
#   TimeDecisions.EveryPollWatchesTheChildsPidfd).
# Natively, where strace is installed, it counts the pidfd_open calls of each
# normal pass: 9 at level 33 (one for each call of the runner), none at 30,
# both outside and in the device layout, where the area gives the level.
# Natively it also runs the build under Android's app seccomp filters
# (scripts/android/bionic-app-filter-run.sh, beside the parts at SDK 33): the
# driver's normal pass and the runner's suites under Android 13, 14 and 15 at
# SDK 33, 34 and 35, and the controls under Android 10 and 11.  The runner's
# suites at SDK 33 run there, under Android 13's filter, and not again in the
# unfiltered run.  On an emulated machine the boot at SDK 33 runs the
# driver's normal pass under the same filters and controls
# (machine_filters_make), and the runner's suites as an app on a device
# runs them: in a root of Android's shape whose only shell and tools are
# Android's mksh and toybox, built for bionic (scripts/android/
# userland-build.sh), under Android 13's, 14's and 15's filters at once
# (the device step of scripts/emulation/emulated-machine.sh).
# Then, per test program and place, the GoogleTest tests that passed and
# were skipped, with each skip's reason (scripts/android/bionic_summary.py),
# and how long each part and the whole took.
#
# What the run writes goes in BUILD_DIR/bionic-run/; the emulated machine's
# consoles in build/emulated/ARCH/bionic-ABI/ (one boot for both levels).
# Exits 1 when anything failed, after running every part.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 ABI [BUILD_DIR]" >&2; exit 2; }
abi=$1
build=${2:-$root/build/bionic/$abi}
# Where it runs, and at which SDK levels (scripts/runs.tsv).
source "$root/scripts/runs.sh"
arch=$(run_field "$abi" bionic machine) || exit 2
qemu=$(run_field "$abi" bionic qemu_user)
sdk_levels=$(run_field "$abi" bionic sdk)
high=${sdk_levels%%,*}
low=${sdk_levels#*,}
driver=$build/driver/business_uid_holder_process_test
if [ ! -x "$driver" ] || [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "bionic-run: no bionic build with tests in $build:" \
    "run scripts/android/bionic-build.sh $abi" >&2
  exit 1
fi
build=$(cd "$build" && pwd)
driver=$build/driver/business_uid_holder_process_test
"$root/scripts/install-deps.sh" all
source "$root/scripts/driver-lines.sh"
source "$root/scripts/android/app-filter-runs.sh"
source "$root/scripts/android/device-root.sh"

out=$build/bionic-run
rm -rf "$out"
mkdir -p "$out"
ctest --test-dir "$build" --show-only=json-v1 > "$out/tests.json"

driver_gate='^PidfdGate\.ANormalPassAsksForAPidfdExactlyWhereTheRunnerMay$'
poll_gate='^reliability_scripted_(pidfd|poll)\.TimeDecisions\.EveryPollWatchesTheChildsPidfd$'
# ctest keeps the whole output of every test in its JUnit file, where the
# summary reads GoogleTest's lines.  (GoogleTest's own XML cannot be used:
# ctest starts one program for each of its tests, two at a time, and two
# runs of a program would pick the same file name.)
junit() {
  junit_options=(--output-junit "$1" --test-output-size-passed 4194304
                 --test-output-size-failed 4194304)
}

started_all=$SECONDS
failures=()
timings=()
# part NAME COMMAND... runs one part, times it and records a failure.
part() {
  local name=$1 started=$SECONDS status=0
  shift
  echo "=== bionic-run $abi: $name"
  "$@" || status=$?
  timings+=("$name: $((SECONDS - started)) s")
  if [ "$status" -ne 0 ]; then
    echo "=== bionic-run $abi: $name FAILED (status $status)" >&2
    failures+=("$name")
  fi
}

native=no
native_status=0
run_native "$abi" bionic || native_status=$?
case "$native_status" in
  0) native=yes ;;
  1) ;;
  *) exit 2 ;;
esac

# --- natively ----------------------------------------------------------------
tracer=()
if [ "$native" = yes ] && command -v strace >/dev/null; then
  # Only pidfd_open stops the driver (--seccomp-bpf): the scenarios keep
  # their timing.
  tracer=(strace -f -qq --seccomp-bpf -e trace=pidfd_open -e signal=none)
fi

# traced_scenario_limit: the scenario limit of a traced normal pass.  Each
# scenario's fixture must start, under strace, before the scenario's limit:
# the driver's own 200 ms is ample on an idle machine, but beside busy
# processors (four CPU hogs) a traced start alone can take longer.  As on the
# emulated machines, ten times the slowest of three traced fixture starts,
# measured now, within the driver's range of 200 to 5000 ms.
traced_scenario_limit() {
  local slowest=0 took before limit
  for _ in 1 2 3; do
    before=$(date +%s%N)
    "${tracer[@]}" -o /dev/null "$driver" /fixture/success > /dev/null 2>&1
    took=$(( ($(date +%s%N) - before) / 1000000 + 1 ))
    [ "$took" -le "$slowest" ] || slowest=$took
  done
  limit=$((slowest * 10))
  [ "$limit" -ge 200 ] || limit=200
  [ "$limit" -le 5000 ] || limit=5000
  echo "$abi: traced scenario limit $limit ms (slowest traced fixture start $slowest ms)" >&2
  echo "$limit"
}

# start_driver SDK LABEL TRACE [ARGUMENT]... starts the driver in the
# background at that SDK level, in a work root of its own, traced where
# TRACE is "trace" and strace is installed (with traced_scenario_limit's
# limit); driver_pid names it.
start_driver() {
  local sdk=$1 label=$2 traced=$3
  shift 3
  rm -rf "$out/work-root-$label"
  mkdir -p "$out/work-root-$label"
  local trace=() limit=()
  if [ "$traced" = trace ] && [ ${#tracer[@]} -gt 0 ]; then
    trace=("${tracer[@]}" -o "$out/strace-$label.log")
    limit=("VORLANE_PROCESS_TEST_TIMEOUT_MS=$(traced_scenario_limit)")
  fi
  env BUSINESS_UID_HOLDER_TEST_SDK_LEVEL="$sdk" \
    VORLANE_PROCESS_TEST_WORK_ROOT="$out/work-root-$label" "${limit[@]}" \
    "${trace[@]}" "$driver" "$@" > "$out/driver-$label.out" 2> "$out/driver-$label.err" &
  driver_pid=$!
}

# finish_driver PID LABEL PIDFD_CALLS PATTERN... waits for the driver and
# judges it (judge_driver).
finish_driver() {
  local pid=$1 status=0
  shift
  wait "$pid" || status=$?
  judge_driver "$status" "$@"
}

# judge_driver STATUS LABEL PIDFD_CALLS PATTERN... checks the driver's exit
# status, its lines, its silence on standard error, the empty work root and,
# where traced, its pidfd_open calls.
judge_driver() {
  local status=$1 label=$2 expected_calls=$3 result=0
  shift 3
  sed "s/^/  $label: /" "$out/driver-$label.out"
  if [ "$status" -ne 0 ]; then
    echo "$abi $label: the driver ended with status $status" >&2
    result=1
  fi
  if [ -s "$out/driver-$label.err" ]; then
    echo "$abi $label: the driver wrote to standard error:" >&2
    cat "$out/driver-$label.err" >&2
    result=1
  fi
  check_driver_lines "$abi $label" "$out/driver-$label.out" "$@" || result=1
  # A run in the device layout keeps its work root there, and checks it
  # itself (android_device_driver).
  if [ -d "$out/work-root-$label" ] && [ -n "$(ls -A "$out/work-root-$label")" ]; then
    echo "$abi $label: the driver left $(ls -A "$out/work-root-$label") in its work root" >&2
    result=1
  fi
  if [ -f "$out/strace-$label.log" ]; then
    local calls
    calls=$(grep -cE '^[0-9]+ +pidfd_open\(' "$out/strace-$label.log" || true)
    echo "$abi $label: $calls pidfd_open calls (expected $expected_calls)"
    [ "$calls" -eq "$expected_calls" ] || result=1
  elif [ "$expected_calls" != - ]; then
    echo "$abi $label: pidfd_open not counted (no strace)"
  fi
  [ "$result" -eq 0 ] && echo "$abi $label: all $# lines PASS, exit status 0"
  return "$result"
}

native_high() {
  local status=0 production
  start_driver "$high" "normal-sdk$high" trace
  finish_driver "$driver_pid" "normal-sdk$high" 9 "${normal_pass_lines[@]}" || status=1
  # The production mode waits a minute for its limit, almost idle: it runs
  # beside the tests.
  start_driver "$high" "production-sdk$high" untraced --production-timeout
  production=$driver_pid
  junit "$out/native-sdk$high.xml"
  # The runner's suites (label runner) run under Android 13's app filter
  # instead (app_filter_start).
  env BUSINESS_UID_HOLDER_TEST_SDK_LEVEL="$high" \
    ctest --test-dir "$build" -LE 'stress|runner' -j 2 --output-on-failure --no-tests=error \
      "${junit_options[@]}" || status=1
  finish_driver "$production" "production-sdk$high" - "${production_lines[@]}" || status=1
  return "$status"
}

native_low() {
  local status=0
  start_driver "$low" "normal-sdk$low" trace
  finish_driver "$driver_pid" "normal-sdk$low" 0 "${normal_pass_lines[@]}" || status=1
  junit "$out/native-sdk$low.xml"
  env BUSINESS_UID_HOLDER_TEST_SDK_LEVEL="$low" \
    ctest --test-dir "$build" -R "$driver_gate|$poll_gate" -j 2 --output-on-failure \
      --no-tests=error "${junit_options[@]}" || status=1
  return "$status"
}

# --- under qemu-user and on the emulated machine -----------------------------
export EMULATED_MACHINE_BUILD=$build
machine_dir=${EMULATED_MACHINE_DIR:-$root/build/emulated/$arch}
# On the machine, what qemu-user leaves: the driver's own tests, which need a
# subreaper, and the native ones; and the shells' contract again (label
# kernel), on a real kernel's signals.  Where qemu-user cannot run the build,
# every test (each has one of the suites' labels; the stress run has none).
machine_labels='kernel|native|subreaper'
machine_low_labels=subreaper
machine_low_tests=$driver_gate
qemu_runs=yes
if [ "$native" = no ]; then
  if [ -z "$qemu" ] || [ "$("$qemu" "$driver" /fixture/success 2>/dev/null)" != Success ]; then
    qemu_runs=no
    machine_labels='runner|driver|reliability'
    machine_low_labels='subreaper|reliability'
    machine_low_tests="$driver_gate|$poll_gate"
    # One test at a time on an emulated processor: the whole suite needs
    # more than the machine's default time for the tests.
    export EMULATED_MACHINE_TIMEOUT=${EMULATED_MACHINE_TIMEOUT:-3600}
  fi
fi

# qemu_user SDK RUN [CTEST ARGUMENT]...
qemu_user() {
  local sdk=$1 run=$2
  shift 2
  junit "$out/qemu-user-sdk$sdk.xml"
  EMULATED_MACHINE_ENV="BUSINESS_UID_HOLDER_TEST_SDK_LEVEL=$sdk" EMULATED_MACHINE_RUN=$run \
    bash "$root/scripts/emulation/qemu-user-tests.sh" "$arch" "$@" "${junit_options[@]}"
}

# machine RUN: one boot for both SDK levels.  At SDK 33 the driver in both
# modes, the tests of machine_labels, the normal pass under the app filters
# and the device run; then ("again") the normal pass and the tests of
# machine_low_labels and machine_low_tests at SDK 30.  The production test
# never runs there: it is the minute that the driver's production mode
# spends on the machine anyway.  The runner's tests of label native (the
# signal flood, threads that fork while calls run, terminal stops) run in
# the device run, under the filters, and not again beside the other tests.
machine() {
  local run=$1
  EMULATED_MACHINE_ENV="BUSINESS_UID_HOLDER_TEST_SDK_LEVEL=$high" EMULATED_MACHINE_RUN=$run \
    EMULATED_MACHINE_LABELS=$machine_labels EMULATED_MACHINE_TESTS= \
    EMULATED_MACHINE_AGAIN_ENV="BUSINESS_UID_HOLDER_TEST_SDK_LEVEL=$low" \
    EMULATED_MACHINE_AGAIN_LABELS=$machine_low_labels EMULATED_MACHINE_AGAIN_TESTS=$machine_low_tests \
    EMULATED_MACHINE_EXCLUDE_LABELS=production \
    EMULATED_MACHINE_EXCLUDE_TESTS='^runner_(pidfd|fallback)_native$' \
    EMULATED_MACHINE_FILTERS="${machine_filters[*]}" \
    EMULATED_MACHINE_DEVICE_USERLAND="$userland" EMULATED_MACHINE_DEVICE_RUNS="${device_runs[*]}" \
    EMULATED_MACHINE_DEVICE_PROGRAMS="${device_programs[*]}" \
    bash "$root/scripts/emulation/emulated-steps.sh" "$arch" \
      normal production tests filters device again
}

# The app seccomp filters on the machine: the driver's normal pass under
# Android 13's, 14's and 15's at SDK 33, 34 and 35, and the controls, as
# natively (scripts/android/bionic-app-filter-run.sh): under Android 10's
# filter the pass at SDK 33, which asks for a pidfd, is killed by SIGSYS, and
# the pass at SDK 29 passes; under Android 11's the pass at SDK 30.  The
# driver is its own fixture, so nothing but the build's programs runs under
# them.
machine_filters=()
device_runs=()
machine_filters_make() {
  local entry release sdk expect bpf
  for entry in "${app_filter_releases[@]/%/:pass}" "${app_filter_controls[@]}"; do
    IFS=: read -r release sdk expect <<< "$entry"
    bpf=$out/app-filter-android-$release.bpf
    [ -f "$bpf" ] || bash "$root/scripts/android/seccomp-app-filter.sh" "$release" "$abi" "$bpf" |
      sed "s/^/app-filter: Android $release: libseccomp /"
    machine_filters+=("android-$release-sdk$sdk:$sdk:$bpf:$expect")
  done
  local names=() bpfs=()
  for entry in "${app_filter_releases[@]}"; do
    names+=("${entry%%:*}")
    bpfs+=("$out/app-filter-android-${entry%%:*}.bpf")
  done
  device_runs=("android-$(IFS=-; echo "${names[*]}")-sdk$high:$high:$(IFS=+; echo "${bpfs[*]}")")
}
# The device run on the machine: the runner's suites, as an app runs them,
# with Android's mksh and toybox (scripts/android/userland-build.sh) as the
# only shell and tools, under Android 13's, 14's and 15's filters at once,
# one installed over the other: a call passes only where all three allow
# it, so a pass is a pass under each.  One run, not three, for the
# emulated processor's time; the SDK level is 33, and 34 and 35 would take
# the same paths (the runner reads the level only to ask for a pidfd from
# 31 on).
userland=${BIONIC_USERLAND_DIR:-$root/build/bionic/userland}/$abi
device_programs=("$build/tests/runner/business_uid_holder_runner_tests_pidfd"
                 "$build/tests/runner/business_uid_holder_runner_tests_fallback")

# --- natively, under Android's app seccomp filters ---------------------------
# Started before the parts at SDK 33, which spend most of a minute waiting
# for the driver's production limit, and waited for after them.
app_filter_start() {
  bash "$root/scripts/android/bionic-app-filter-run.sh" "$abi" "$build" \
    > "$out/app-filter.log" 2>&1 &
  app_filter_pid=$!
}
app_filter_finish() {
  local status=0
  wait "$app_filter_pid" || status=$?
  cat "$out/app-filter.log"
  return "$status"
}

if [ "$native" = yes ]; then
  echo "bionic-run: $abi natively${tracer[*]:+, pidfd_open counted with strace}"
  app_filter_start
  part "SDK $high: driver, both modes, and every test but the stress run" native_high
  part "SDK $low: driver normal pass and the pidfd gates" native_low
  part "app seccomp filters: Android 13, 14, 15, and the controls under 10 and 11" \
    app_filter_finish
  summary_high=(native=junit:"$out/native-sdk$high.xml")
  summary_low=(native=junit:"$out/native-sdk$low.xml")
elif [ "$qemu_runs" = yes ]; then
  echo "bionic-run: $abi under qemu-user and on the emulated $arch machine"
  machine_filters_make
  part "SDK $high: tests under qemu-user" qemu_user "$high" "bionic-$abi"
  part "SDK $high and $low: driver, both modes, the tests, the app filters and the device run on the machine" \
    machine "bionic-$abi"
  part "SDK $low: the poll gate under qemu-user" \
    qemu_user "$low" "bionic-$abi-sdk$low" -R "$poll_gate"
  summary_high=(qemu-user=junit:"$out/qemu-user-sdk$high.xml"
                machine=console:"$machine_dir/bionic-$abi/console-tests.log")
  summary_low=(qemu-user=junit:"$out/qemu-user-sdk$low.xml"
               machine=console:"$machine_dir/bionic-$abi/console-again-tests.log")
else
  echo "bionic-run: $abi on the emulated $arch machine alone: ${qemu:-qemu-user} cannot run it"
  machine_filters_make
  part "SDK $high and $low: driver, both modes, every test but the stress run, the app filters and the device run on the machine" \
    machine "bionic-$abi"
  summary_high=(machine=console:"$machine_dir/bionic-$abi/console-tests.log")
  summary_low=(machine=console:"$machine_dir/bionic-$abi/console-again-tests.log")
fi

# --- Android's own shell (natively) ------------------------------------------
# Android's /system/bin/sh is mksh R59c, built for this ABI by
# scripts/android/userland-build.sh (BIONIC_USERLAND_DIR, default build/bionic/userland).
# Through it: the shells' contract (the runner programs' tests of label
# kernel that run through each shell), with it added to the installed shells
# and a writable TMPDIR; and the runner called with no override at all, in
# the device layout of scripts/android/device-layout.sh, where it is
# /system/bin/sh beside a stand-in /system/bin/pm, at both SDK levels.
android_mksh=$userland/mksh
android_contract='*ShellScripts.*/android_mksh_*:*EachShell.*/android_mksh'
android_contract+=':*ClosedDescriptors.*/android_mksh_*:*NullPointers.*/android_mksh_*'
android_contract+=':*SignalState.*/android_mksh'

# gtest_result LABEL LOG STATUS: the counts of GoogleTest's summary in LOG
# with every skip's reason (bionic_summary.py --log); fails when the program
# failed, when it ran no test, or when a test failed.
gtest_result() {
  /usr/bin/python3 "$root/scripts/android/bionic_summary.py" --log "$abi $1" "$2" "$3"
}

# contract_runs SUFFIX LABEL [NAME=VALUE]... [LOADER FILTER]: both runner
# programs side by side through Android's mksh, in an environment with the
# settings given and under the loader where one is given; their logs are
# android-mksh-VARIANTSUFFIX.log.  The tests hold themselves to bounds that
# load does not move.  A background job of a shell without job control
# starts with SIGINT and SIGQUIT ignored, which the signal-state test would
# find in what the child inherits: every signal is set back to its default.
contract_runs() {
  local suffix=$1 label=$2 variant status result=0
  shift 2
  declare -A pid
  for variant in pidfd fallback; do
    env --default-signal TMPDIR="$tmp" \
      BUSINESS_UID_HOLDER_TEST_EXTRA_SHELL="android_mksh=$android_mksh" "$@" \
      "$build/tests/runner/business_uid_holder_runner_tests_$variant" \
      --gtest_filter="$android_contract" > "$out/android-mksh-$variant$suffix.log" 2>&1 &
    pid[$variant]=$!
  done
  for variant in pidfd fallback; do
    status=0
    wait "${pid[$variant]}" || status=$?
    gtest_result "runner_$variant through Android's mksh$label" \
      "$out/android-mksh-$variant$suffix.log" "$status" || result=1
  done
  return "$result"
}

android_shell_contract() {
  local result=0 tmp=$out/android-mksh-tmp bpf=$out/android-mksh-android-15-host.bpf
  mkdir -p "$tmp"
  echo "$abi: Android's mksh: $("$android_mksh" -c 'echo "$KSH_VERSION"')"
  contract_runs "" "" BUSINESS_UID_HOLDER_TEST_SDK_LEVEL="$high" || result=1
  # Again under Android 15's app filter at SDK 35, as an app that runs the
  # runner would: Android's mksh, static and below 4 GiB as the test program
  # is, meets the app policy alone; the scripts' tools are this machine's
  # glibc programs, far above, which the filter's allowance for them lets
  # start (scripts/android/seccomp-app-filter.sh --host-programs).
  bash "$root/scripts/android/seccomp-app-filter.sh" --host-programs 15 "$abi" "$bpf" >/dev/null ||
    { echo "$abi: Android 15's app filter could not be built" >&2; return 1; }
  contract_runs -android-15 " under Android 15's filter, SDK 35" \
    BUSINESS_UID_HOLDER_TEST_SDK_LEVEL=35 BUSINESS_UID_HOLDER_TEST_APP_FILTER="Android 15 $abi" \
    "$build/tests/business_uid_holder_app_filter_exec" "$bpf" || result=1
  return "$result"
}

android_device_layout() {
  local variant sdk status result=0 log
  for variant in pidfd fallback; do
    for sdk in "$high" "$low"; do
      log=$out/device-layout-$variant-sdk$sdk.log
      status=0
      bash "$root/scripts/android/device-layout.sh" --properties "$abi" "$sdk" "$userland" \
        "$build/tests/runner/business_uid_holder_runner_tests_$variant" \
        --gtest_filter='DeviceLayout/*' > "$log" 2>&1 || status=$?
      if [ "$status" -eq 3 ]; then
        # Said why (no root, no mount namespace): not run, and shown.
        echo "$abi: no device layout here: $(tail -n 1 "$log")"
        return 0
      fi
      gtest_result "runner_$variant, no override, device layout, SDK $sdk" "$log" "$status" ||
        result=1
      # Skipped there, the tests would prove nothing.
      if grep -q '^\[  SKIPPED \]' "$log"; then
        echo "$abi: the device layout's tests were skipped inside it" >&2
        result=1
      fi
    done
  done
  return "$result"
}

# android_device_driver: the driver's normal pass in the device layout, at
# both SDK levels, which it reads from the root's property area alone (no
# BUSINESS_UID_HOLDER_TEST_SDK_LEVEL), each line checked, traced where
# strace is: 9 pidfd_open calls at SDK 33, none at 30.  Its work root is
# /data/local/tmp, as on a device; Android's mksh, which starts it there,
# says what it left behind, whether it runs as the shell user and whether
# that user opens a terminal in the root's own devpts.
android_device_driver() {
  local sdk label calls status result=0 trace
  for sdk in "$high" "$low"; do
    label=device-sdk$sdk
    calls=0
    [ "$sdk" != "$high" ] || calls=9
    trace=()
    [ ${#tracer[@]} -eq 0 ] || trace=("${tracer[@]}" -o "$out/strace-$label.log")
    rm -f "$out/strace-$label.log"
    status=0
    "${trace[@]}" bash "$root/scripts/android/device-layout.sh" --stage "$driver" \
      --properties "$abi" "$sdk" "$userland" "$android_mksh" -c '
        [ "$(id -u):$(id -g)" = "$1:$1" ] || echo "the driver runs as $(id), not as $1" >&2
        (exec 3<>/dev/ptmx) || echo "no terminal opens at /dev/ptmx" >&2
        /data/local/tmp/business_uid_holder_process_test
        status=$?
        for left in /data/local/tmp/uid-holder-process-test.*; do
          [ ! -e "$left" ] || echo "the driver left $left in its work root" >&2
        done
        exit $status' sh "$device_root_shell_id" \
      > "$out/driver-$label.out" 2> "$out/driver-$label.err" || status=$?
    if [ "$status" -eq 3 ]; then
      echo "$abi: no device layout here: $(tail -n 1 "$out/driver-$label.out")"
      return 0
    fi
    judge_driver "$status" "$label" "$calls" "${normal_pass_lines[@]}" || result=1
  done
  return "$result"
}

# android_device_suites: natively, what the emulated machines' device step
# runs: both runner programs in the device layout, whose only shell and
# tools are Android's mksh and toybox, as an app runs them, under the
# filters of the device run (Android 13's, 14's and 15's at once: the loader
# three times, one filter over the other), side by side.
android_device_suites() {
  local entry label sdk filters variant status result=0 stage=() chain=() bpf log
  machine_filters_make >/dev/null
  IFS=: read -r label sdk filters <<< "${device_runs[0]}"
  IFS=+ read -r -a filters <<< "$filters"
  local loader=$build/tests/business_uid_holder_app_filter_exec
  stage=(--stage "$loader")
  for bpf in "${filters[@]}"; do
    stage+=(--stage "$bpf")
    chain+=(/data/local/tmp/business_uid_holder_app_filter_exec "/data/local/tmp/$(basename "$bpf")")
  done
  declare -A pid
  for variant in pidfd fallback; do
    log=$out/device-suites-$variant.log
    # A background job starts with SIGINT and SIGQUIT ignored, which the
    # signal-state tests would find: every signal is set back to its default.
    env --default-signal bash "$root/scripts/android/device-layout.sh" "${stage[@]}" \
      --stage "$build/tests/runner/business_uid_holder_runner_tests_$variant" \
      --properties "$abi" "$sdk" "$userland" TMPDIR=/data/local/tmp \
      BUSINESS_UID_HOLDER_TEST_APP_FILTER="$label" \
      BUSINESS_UID_HOLDER_TEST_EXTRA_SHELL=android_mksh=/system/bin/sh \
      "$loader" "${chain[@]:1}" "/data/local/tmp/business_uid_holder_runner_tests_$variant" \
      > "$log" 2>&1 &
    pid[$variant]=$!
  done
  for variant in pidfd fallback; do
    status=0
    wait "${pid[$variant]}" || status=$?
    log=$out/device-suites-$variant.log
    if [ "$status" -eq 3 ]; then
      echo "$abi: no device layout here: $(tail -n 1 "$log")"
      continue
    fi
    gtest_result "runner_$variant as an app on a device ($label)" "$log" "$status" || result=1
    # Every program there is built for bionic: a test skipped because the
    # filter killed the shell it starts would hide a fault of the device's own.
    if grep -q '^under the app seccomp filter of ' "$log"; then
      echo "$abi: tests were skipped because the filter killed the device's shell" >&2
      result=1
    fi
  done
  return "$result"
}

# property_area: bionic reads the property area that the device root gets,
# value for value, and nothing from one its reader must refuse
# (scripts/android/property-area/area-test.sh).
property_area() {
  local status=0
  bash "$root/scripts/android/property-area/area-test.sh" "$userland" "$abi" > "$out/property-area.log" 2>&1 ||
    status=$?
  cat "$out/property-area.log"
  [ "$status" -ne 3 ] || { echo "$abi: no property area test here"; return 0; }
  return "$status"
}

if [ "$native" = yes ]; then
  if [ -x "$android_mksh" ]; then
    part "the property area: read back exactly, and nothing from a wrong one" property_area
    part "Android's mksh: the shells' contract, unfiltered and under Android 15's filter" \
      android_shell_contract
    part "Android's mksh: the runner with no override, in the device layout" \
      android_device_layout
    part "the driver's normal pass in the device layout, SDK $high and $low from its property area" \
      android_device_driver
    part "Android's mksh and toybox: the runner's suites in the device layout, under the filters at once" \
      android_device_suites
  else
    echo "bionic-run: no Android mksh at $android_mksh: run scripts/android/userland-build.sh" >&2
    failures+=("Android's mksh: not built")
  fi
fi

summarise() {
  local title=$1
  shift
  local sources=() source
  # A part that failed early may have left no file to read.
  for source in "$@"; do
    [ -f "${source#*:}" ] && sources+=("$source")
  done
  [ ${#sources[@]} -gt 0 ] || { echo "$title: no results" >&2; return 1; }
  /usr/bin/python3 "$root/scripts/android/bionic_summary.py" "$title" \
    "$out/tests.json" "${sources[@]}"
}
part "summary at SDK $high" summarise "$abi at SDK level $high" "${summary_high[@]}"
part "summary at SDK $low" summarise "$abi at SDK level $low" "${summary_low[@]}"

echo "bionic-run: $abi took $((SECONDS - started_all)) s"
printf '  %s\n' "${timings[@]}"
if [ ${#failures[@]} -gt 0 ]; then
  echo "bionic-run: $abi FAILED:" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "bionic-run: $abi passed"
