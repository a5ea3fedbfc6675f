# The plan of an emulated machine: what its init runs, under busybox sh,
# once proc, devtmpfs and /tmp are mounted.  scripts/emulated-machine.sh
# packs it as /plan.sh beside /machine/settings, which names the driver and
# the number of rounds, and /machine/tests, which lists the tests as run_test
# lines.
#
#   plan.sh driver [ARGUMENT]...   the verification driver, with the arguments
#   plan.sh tests                  every test in /machine/tests
#   plan.sh lane L                 lane L of the tests (started by "tests")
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

# The tests run in two lanes at once, as ctest -j 2 runs them on a host: the
# machine has two processors.  Lane L runs the tests whose place in
# /machine/tests, counted from 0, leaves L when divided by the lanes.  Each
# lane is a plan of its own ("plan.sh lane L") that xargs starts: a shell
# would start an asynchronous list with SIGINT and SIGQUIT ignored, and the
# tests see which signals they inherit ignored.
lanes=2

# run_test NAME SECONDS DIRECTORY COMMAND [ARGUMENT]...
# Runs one test of this lane in DIRECTORY, killed after SECONDS, and skips
# the others.  A passing test shows GoogleTest's lines for each test passed,
# a failing one its whole output; each test's lines come out together.
run_test() {
  place=$((place + 1))
  [ $(( (place - 1) % lanes )) -eq "$lane" ] || return 0
  name=$1 limit=$2 directory=$3
  shift 3
  output=/tmp/lane-$lane.output report=/tmp/lane-$lane.report
  started=$(date +%s)
  (cd "$directory" && exec timeout -s KILL "$limit" "$@") >"$output" 2>&1
  status=$?
  took=$(( $(date +%s) - started ))
  if [ "$status" -eq 0 ]; then
    grep -E '^\[ +(OK|PASSED) +\]' "$output" > "$report"
    echo "machine: test $name passed in $took s" >> "$report"
    echo passed >> "/tmp/lane-$lane.results"
  else
    cat "$output" > "$report"
    echo "machine: test $name FAILED with status $status after $took s" >> "$report"
    echo failed >> "/tmp/lane-$lane.results"
  fi
  cat "$report"
}

# Runs every test of /machine/tests once, in the lanes, and waits for them.
run_tests() {
  lane=0
  while [ "$lane" -lt "$lanes" ]; do
    echo "$lane"
    lane=$((lane + 1))
  done | xargs -P "$lanes" -n 1 /bin/busybox sh /plan.sh lane
}

mode=${1:-}
[ $# -gt 0 ] && shift
if [ "$mode" = lane ]; then
  lane=$1
  place=0
  . /machine/tests
  exit 0
fi
echo "machine: $(uname -m), kernel $(uname -r), $(grep -c '^processor' /proc/cpuinfo) processors"
# /machine/settings may ask for several rounds, to repeat a run many times
# in one boot; every round runs, and the plan fails if any did.
round=1
case "$mode" in
  driver)
    # The emulator translates guest code on first use, which makes a
    # program's first run on a fresh machine several times slower than any
    # later one; a fixture run first keeps that cost out of the first
    # scenario's time limit.
    "$driver" /fixture/success >/dev/null 2>&1
    worst=0
    while [ "$round" -le "$rounds" ]; do
      [ "$rounds" -eq 1 ] || echo "machine: round $round of $rounds"
      echo "machine: starting the driver"
      "$driver" "$@"
      status=$?
      echo "machine: driver exit status $status"
      [ "$status" -eq 0 ] || worst=$status
      round=$((round + 1))
    done
    exit "$worst"
    ;;
  tests)
    while [ "$round" -le "$rounds" ]; do
      [ "$rounds" -eq 1 ] || echo "machine: round $round of $rounds"
      run_tests
      round=$((round + 1))
    done
    passed=$(cat /tmp/lane-*.results | grep -c '^passed$')
    failed=$(cat /tmp/lane-*.results | grep -c '^failed$')
    echo "machine: $passed tests passed and $failed failed"
    [ "$failed" -eq 0 ]
    ;;
  *)
    echo "machine: unknown plan '$mode'"
    exit 2
    ;;
esac
