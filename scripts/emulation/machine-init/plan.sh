# The plan of an emulated machine: what its init runs, under busybox sh,
# once proc and devtmpfs are mounted.  scripts/emulation/emulated-machine.sh
# packs it as /plan.sh beside /machine/settings, which names the driver, the
# number of rounds and the mount points of init's table, and exports the
# variables that the caller asked for (EMULATED_MACHINE_ENV) to the driver
# and every test; and /machine/tests, which lists the tests as run_test
# lines.  init itself points the driver's work root
# (VORLANE_PROCESS_TEST_WORK_ROOT) at /tmp.
#
#   plan.sh driver [ARGUMENT]...   the verification driver, with the arguments
#   plan.sh tests                  every test in /machine/tests
#   plan.sh steps [normal] [production] [tests] [filters] [device] [again]
#                                  the driver's normal pass, its production
#                                  mode, the tests, the normal pass under
#                                  each app filter, the device's runs, and
#                                  the normal pass and /machine/tests-again
#                                  with /machine/again-environment's
#                                  settings, in one boot
#
# Exits with the driver's status, or 0 when every test passed.
set -u

# Busybox provides every tool the tests' scripts call; dash (/bin/sh) and
# mksh, when packed, keep their own names.
/bin/busybox mkdir -p /usr/bin /usr/sbin /sbin
for applet in $(/bin/busybox --list-full); do
  [ -e "/$applet" ] || /bin/busybox ln -s /bin/busybox "/$applet"
done

. /machine/settings

# The packed programs were checked against init's table of mounts before the
# boot; a mount that the table does not name could hide some of them.
while read -r _ target _; do
  case " / $mounts " in
    *" $target "*) ;;
    *)
      echo "machine: $target is mounted, but init's table of mounts does not name it"
      exit 1 ;;
  esac
done < /proc/mounts

# run_test NAME SECONDS DIRECTORY COMMAND [ARGUMENT]...
# Runs one test in DIRECTORY, killed after SECONDS.  A passing test shows
# GoogleTest's lines for each test passed or skipped, with each skip's
# reason, and the program's summary lines; a failing one its whole output.
# The tests run one at a time: the machine is many times slower than the
# hardware the tests' time limits were chosen for, and a second test beside
# one that must set something up before its limit would halve that room.
run_test() {
  name=$1 limit=$2 directory=$3
  shift 3
  echo "machine: running $name"
  # ctest runs a test in its build directory, which the machine holds only
  # where a program of the build sits.
  mkdir -p "$directory"
  started=$(date +%s)
  (cd "$directory" && exec timeout -s KILL "$limit" "$@") >/tmp/test-output 2>&1
  status=$?
  took=$(( $(date +%s) - started ))
  if [ "$status" -eq 0 ]; then
    # A skip's reason stands between GoogleTest's "FILE:LINE: Skipped" and
    # the test's "[  SKIPPED ]" line; the list of skipped tests after the
    # summary repeats only their names.
    awk '
      /^\[ +(OK|PASSED) +\]/ { print; next }
      /^\[  SKIPPED \] [0-9]+ tests?, listed below:$/ { print; listing = 1; next }
      listing { next }
      /: Skipped$/ { reason = 1; print; next }
      /^\[  SKIPPED \]/ { reason = 0; print; next }
      reason && NF { print }
    ' /tmp/test-output
    echo "machine: test $name passed in $took s"
    passed=$((passed + 1))
  else
    cat /tmp/test-output
    echo "machine: test $name FAILED with status $status after $took s"
    failed=$((failed + 1))
  fi
}

# The machine's uptime in hundredths of a second.
uptime_centiseconds() {
  read -r uptime _ < /proc/uptime
  echo "${uptime%.*}${uptime#*.}" | sed 's/^0*//; s/^$/0/'
}

# warm_up: the emulator translates guest code on first use, which makes a
# program's first run on a fresh machine several times slower than any later
# one; a fixture run first keeps that cost out of the first scenario's limit.
warm_up() {
  "$driver" /fixture/success >/dev/null 2>&1
}

# set_scenario_limit sets scenario_limit.  Each scenario's fixture must
# start, and write or record its writer, before the scenario's limit: 200 ms,
# the driver's own, is ample on a device, but an emulated processor whose
# host is busy may take longer than that for a start alone.  The normal pass
# gets ten times the slowest of three fixture starts, measured now, within
# the driver's range of 200 to 5000 ms.
set_scenario_limit() {
  slowest=0
  for _ in 1 2 3; do
    before=$(uptime_centiseconds)
    "$driver" /fixture/success >/dev/null 2>&1
    took=$(( ($(uptime_centiseconds) - before) * 10 + 10 ))
    [ "$took" -le "$slowest" ] || slowest=$took
  done
  limit=$((slowest * 10))
  [ "$limit" -ge 200 ] || limit=200
  [ "$limit" -le 5000 ] || limit=5000
  scenario_limit=$limit
  echo "machine: scenario limit $limit ms (slowest fixture start $slowest ms)"
}

# run_driver [ARGUMENT]...: one run of the driver, between the lines that the
# host reads its output between; returns its status.
run_driver() {
  echo "machine: starting the driver"
  "$driver" "$@"
  driver_status=$?
  echo "machine: driver exit status $driver_status"
  return "$driver_status"
}

# run_driver_under FILTER: the normal pass under an app seccomp filter, which
# the build's loader installs before it executes the driver.  Whether the
# status is the one expected, the host judges.
run_driver_under() {
  echo "machine: starting the driver"
  "$loader" "$1" "$driver"
  echo "machine: driver exit status $?"
}

# run_tests [LIST]: every test in LIST (default /machine/tests), with the
# counts.
run_tests() {
  passed=0
  failed=0
  . "${1:-/machine/tests}"
  echo "machine: $passed tests passed and $failed failed"
  [ "$failed" -eq 0 ]
}

# run_device LABEL SDK FILTER...: every program of /machine/device-programs
# as a device's shell runs it: in the root /machine/device (packed by
# emulated-machine.sh), as the shell user from /data/local/tmp
# (/machine/enter, scripts/emulation/machine-init/enter.c), whose only
# shell is Android's mksh, /system/bin/sh,
# and whose tools are toybox's, all built for bionic; with an environment of
# its own (an adb shell's PATH and TMPDIR, the filter's name and Android's
# mksh as the tests' extra shell); at the SDK level of the root's property
# area, /machine/device-area-LABEL, laid at its /dev/__properties__; under
# the app seccomp filters given, each installed by the build's loader over
# the last.
run_device() {
  device_label=$1 device_sdk=$2
  shift 2
  loaders=
  for filter in "$@"; do loaders="$loaders /system/bin/app_filter_exec $filter"; done
  cp "/machine/device-area-$device_label" /machine/device/dev/__properties__ &&
    chmod 0444 /machine/device/dev/__properties__ || return 1
  seen=$(chroot /machine/device /system/bin/getprop ro.build.version.sdk)
  if [ "$seen" != "$device_sdk" ]; then
    echo "machine: the device root reads SDK level '$seen', not $device_sdk"
    failed=$((failed + 1))
    return 1
  fi
  echo "machine: the device root reads SDK level $seen from its property area"
  seen=$(/machine/enter /machine/device "$device_root_shell_id" "$device_root_shell_id" \
    "$device_root_home" /system/bin/id)
  case "$seen" in
    "uid=$device_root_shell_id(shell) gid=$device_root_shell_id(shell) "*) ;;
    *)
      echo "machine: the device's programs would run as '$seen', not as the shell user"
      failed=$((failed + 1))
      return 1 ;;
  esac
  echo "machine: the device's programs run as $seen"
  while read -r program; do
    # shellcheck disable=SC2086  # the loaders are words
    run_test "$program" 1800 / /machine/enter /machine/device "$device_root_shell_id" \
      "$device_root_shell_id" "$device_root_home" /system/bin/env -i \
      PATH=/system/bin TMPDIR=/data/local/tmp \
      BUSINESS_UID_HOLDER_TEST_APP_FILTER="$device_label" \
      BUSINESS_UID_HOLDER_TEST_EXTRA_SHELL=android_mksh=/system/bin/sh \
      $loaders "/data/local/tmp/$program" < /dev/null
  done < /machine/device-programs
}

mode=${1:-}
[ $# -gt 0 ] && shift
echo "machine: $(uname -m), kernel $(uname -r), $(grep -c '^processor' /proc/cpuinfo) processors"
[ -z "$environment" ] || echo "machine: environment $environment"
# /machine/settings may ask for several rounds, to repeat a run many times
# in one boot; every round runs, and the plan fails if any did.
round=1
worst=0
case "$mode" in
  driver)
    warm_up
    if [ $# -eq 0 ]; then
      set_scenario_limit
      export VORLANE_PROCESS_TEST_TIMEOUT_MS=$scenario_limit
    fi
    while [ "$round" -le "$rounds" ]; do
      [ "$rounds" -eq 1 ] || echo "machine: round $round of $rounds"
      run_driver "$@" || worst=$?
      round=$((round + 1))
    done
    exit "$worst"
    ;;
  tests)
    while [ "$round" -le "$rounds" ]; do
      [ "$rounds" -eq 1 ] || echo "machine: round $round of $rounds"
      run_tests || worst=1
      round=$((round + 1))
    done
    exit "$worst"
    ;;
  steps)
    # Several of the modes above in one boot, each between "machine: part
    # NAME" and "machine: end of part NAME" lines, by which the host splits
    # the console into one transcript per part.  The production mode spends
    # its minute waiting for its limit, almost idle: it runs in the
    # background of the others, and its output, kept apart until it ends,
    # follows theirs.  It starts first: the scenario limit of the normal
    # pass is measured after it, with its start in the machine's load.
    steps=" $* "
    warm_up
    while [ "$round" -le "$rounds" ]; do
      [ "$rounds" -eq 1 ] || echo "machine: round $round of $rounds"
      production=
      case "$steps" in
        *" production "*)
          (run_driver --production-timeout) >/tmp/production-part 2>&1 &
          production=$!
          ;;
      esac
      case "$steps" in
        *" normal "*)
          echo "machine: part normal"
          set_scenario_limit
          (export VORLANE_PROCESS_TEST_TIMEOUT_MS=$scenario_limit; run_driver) || worst=1
          echo "machine: end of part normal"
          ;;
      esac
      case "$steps" in
        *" tests "*)
          echo "machine: part tests"
          run_tests || worst=1
          echo "machine: end of part tests"
          ;;
      esac
      case "$steps" in
        *" filters "*)
          # The normal pass under each app filter of /machine/filters, at its
          # SDK level: "LABEL SDK EXPECT" lines, the filter in
          # /machine/filter-LABEL.bpf.
          [ -n "${scenario_limit:-}" ] || set_scenario_limit
          while read -r filter_label filter_sdk _; do
            echo "machine: part filter-$filter_label"
            (
              export VORLANE_PROCESS_TEST_TIMEOUT_MS=$scenario_limit
              export BUSINESS_UID_HOLDER_TEST_SDK_LEVEL=$filter_sdk
              run_driver_under "/machine/filter-$filter_label.bpf"
            )
            echo "machine: end of part filter-$filter_label"
          done < /machine/filters
          ;;
      esac
      case "$steps" in
        *" device "*)
          # The device's root gets the machine's device nodes in a /dev of
          # its own (device_root_devices of scripts/android/device-root.sh,
          # packed as /machine/device-root.sh) and its own view of the
          # processes; each run of /machine/device-runs ("LABEL SDK
          # FILTER..." lines) is a part.
          . /machine/device-root.sh
          device_root_owners /machine/device && device_root_devices /machine/device &&
            mount -t proc proc /machine/device/proc || worst=1
          while read -r device_label device_sdk device_filters; do
            echo "machine: part device-$device_label"
            passed=0
            failed=0
            # shellcheck disable=SC2086  # the filters are words
            run_device "$device_label" "$device_sdk" $device_filters
            echo "machine: $passed tests passed and $failed failed"
            [ "$failed" -eq 0 ] || worst=1
            echo "machine: end of part device-$device_label"
          done < /machine/device-runs
          ;;
      esac
      case "$steps" in
        *" again "*)
          # The normal pass and the second list of tests once more, with
          # the again step's settings over the others (a second SDK level),
          # in a subshell of their own.
          (
            . /machine/again-environment
            echo "machine: part again-normal"
            set_scenario_limit
            (export VORLANE_PROCESS_TEST_TIMEOUT_MS=$scenario_limit; run_driver) || again_worst=1
            echo "machine: end of part again-normal"
            echo "machine: part again-tests"
            run_tests /machine/tests-again || again_worst=1
            echo "machine: end of part again-tests"
            exit "${again_worst:-0}"
          ) || worst=1
          ;;
      esac
      if [ -n "$production" ]; then
        wait "$production" || worst=1
        echo "machine: part production"
        cat /tmp/production-part
        echo "machine: end of part production"
      fi
      round=$((round + 1))
    done
    exit "$worst"
    ;;
  *)
    echo "machine: unknown plan '$mode'"
    exit 2
    ;;
esac
