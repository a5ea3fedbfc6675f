#!/usr/bin/env bash
# fetch-first
# prepare-in-background
# scripts/android/android-run.sh end to end, through Debian's adb client and
# a running adb daemon: Android 10's adbd, built for this machine from
# Debian's android-platform-tools sources (scripts/android/adbd-build.sh),
# running as the shell user in the device root (scripts/harness/device.py:
# Android's mksh and toybox, the device's properties) of
# scripts/android/adb-device.sh.  The driver is the x86_64 ABI's glibc build
# (preset x86_64-linux-gnu), given to android-run.sh with --prebuilt: no NDK
# is needed.
#
#   - the daemon itself: the client lists it, getprop answers the device's
#     properties, a shell's exit status comes back through adb shell, and a
#     file goes there and back whole, the shell user's there;
#   - adb-device.sh refuses a port of the emulators' range and fails a
#     command that leaves a process behind;
#   - android-run.sh against it, a table of cases: the normal pass, the
#     production mode (run beside the others, as it waits a minute), --abi
#     x86 on a device that lists x86_64,x86 (where this host runs i386
#     programs natively), and a driver that fails on the device (a root
#     without /proc, where it cannot read /proc/self/exe), whose status must
#     reach android-run.sh's caller; the normal pass and the failure again
#     through an adb from before Android 7 that drops the exit status
#     (tests/android/adb in front of the real client).  A pass is judged as
#     every pass is (scripts/harness/judge_driver.py): its lines, its status,
#     what it wrote to standard error (android-run.sh's and adb's own lines
#     aside), and the device's /data/local/tmp, which it must leave empty.
#
#   scripts/ci/28-adb.sh          the whole step
#   scripts/ci/28-adb.sh fetch    only download adbd's sources (before the
#                                 package audit)
#   scripts/ci/28-adb.sh prepare  only build adbd and the x86_64 target,
#                                 which scripts/run-steps.sh starts in the
#                                 background of the steps before this one
#
# Where this machine cannot make the device (not root, no namespaces), the
# step says so and skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
self=$root/scripts/ci/28-adb.sh
harness=$root/scripts/harness
cd "$root"
fail() {
  echo "adb: $*" >&2
  exit 1
}
case "${1:-}" in
  fetch) exec bash scripts/android/adbd-build.sh fetch ;;
  prepare) bash scripts/android/adbd-build.sh && exec /usr/bin/python3 "$harness" prepare x86_64 ;;
  ""|daemon|case) ;;
  *) echo "usage: $0 [fetch|prepare]" >&2; exit 2 ;;
esac
# The device: this machine's ABI, and the properties a device of it has.
abi=x86_64
sdk=33
properties=$(/usr/bin/python3 "$harness" properties "$abi" "$sdk")
abilist=$(sed -n 's/^ro\.product\.cpu\.abilist=//p' <<< "$properties")

# --- the daemon itself (run by adb-device.sh: bash 28-adb.sh daemon WORK) ----
if [ "${1:-}" = daemon ]; then
  work=$2
  devices=$(adb devices | tr -d '\r' | sed -n '2,$p' | sed '/^$/d')
  [ "$devices" = "$ANDROID_SERIAL	device" ] || fail "adb devices listed '$devices', not $ANDROID_SERIAL alone"
  while IFS='=' read -r name expected; do
    got=$(adb shell getprop "$name" < /dev/null | tr -d '\r')
    [ "$got" = "$expected" ] || fail "getprop $name answered '$got', expected '$expected'"
  done <<< "$properties"
  echo "adb: adb devices lists $ANDROID_SERIAL; getprop answers the device's properties:" $properties
  # case: command | the exit status adb shell must end with
  while IFS='|' read -r -u 3 command expected; do
    status=0
    adb shell "$command" || status=$?
    [ "$status" -eq "$expected" ] || fail "adb shell '$command' ended with $status, expected $expected"
    echo "adb: adb shell '$command' ended with $status"
  done 3<<'EOF'
true|0
exit 42|42
kill -TERM $$|143
EOF
  head -c 1048577 /dev/urandom > "$work/blob"
  adb push "$work/blob" /data/local/tmp/blob
  owner=$(adb shell ls -ln /data/local/tmp/blob | awk '{print $3 ":" $4}')
  [ "$owner" = 2000:2000 ] || fail "the pushed file belongs to $owner, not the shell user 2000:2000"
  adb pull /data/local/tmp/blob "$work/blob.back"
  cmp "$work/blob" "$work/blob.back" || fail "the file pulled back differs from the one pushed"
  adb shell rm /data/local/tmp/blob
  echo "adb: 1 MiB and a byte pushed (owned by 2000:2000 there) and pulled back unchanged"
  exit 0
fi

# --- one case (run by adb-device.sh: bash 28-adb.sh case OUT ARGUMENT...) ---
# android-run.sh with the arguments, its output in OUT.out and OUT.err and
# its status in OUT.status; then what the device's /data/local/tmp holds.
if [ "${1:-}" = case ]; then
  out=$2
  shift 2
  status=0
  bash scripts/android/android-run.sh "$@" > "$out.out" 2> "$out.err" || status=$?
  echo "$status" > "$out.status"
  adb shell ls -A /data/local/tmp < /dev/null | tr -d '\r' > "$out.entries"
  exit 0
fi

# --- what the step needs --------------------------------------------------------
started=$(date +%s)
bash scripts/android/adbd-build.sh
/usr/bin/python3 "$harness" prepare x86_64 > "$root/build/adb-prepare.log" 2>&1 ||
  { cat "$root/build/adb-prepare.log" >&2; fail "the x86_64 target did not build"; }
userland=$(/usr/bin/python3 "$harness" userland x86_64)
echo "adb: adbd and the x86_64 build ready in $(( $(date +%s) - started )) s"
declare -A driver=([x86_64]=$root/build/$(/usr/bin/python3 "$harness" preset x86_64 glibc)/driver/business_uid_holder_process_test)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
bash scripts/android/adb-device.sh --abi "$abi" --sdk "$sdk" \
  "$userland" bash "$self" daemon "$work" < /dev/null || status=$?
if [ "$status" -eq 3 ]; then
  exec /usr/bin/python3 "$harness" skip "this machine cannot make the device (adb-device.sh needs root and namespaces)"
fi
[ "$status" -eq 0 ] || fail "the daemon's checks failed (status $status)"
# adb-device.sh's own refusals: a port the adb server would also take for
# an emulator's, and a command that leaves a process behind in the device's
# namespace.
# case: ADBD_PORT | command | status | what it must say
while IFS='|' read -r -u 3 port command expected message; do
  status=0
  ADBD_PORT=$port bash scripts/android/adb-device.sh "$userland" bash -c "$command" \
    > "$work/refusal.out" 2>&1 || status=$?
  [ "$status" -eq "$expected" ] && grep -qF -- "$message" "$work/refusal.out" ||
    { cat "$work/refusal.out" >&2; fail "adb-device.sh with port $port and '$command' ended with $status"; }
  echo "adb: adb-device.sh, port $port, '$command': status $status, \"$message\""
done 3<<'EOF'
5585|true|2|the adb server also attaches 5555 to 5585 as emulators
6520|sleep 1000 & true|1|left behind: process
EOF

# --- android-run.sh against the daemon -----------------------------------------
# case: name | adb-device.sh's options | the ABI's driver | android-run.sh's
# other arguments | adb in front (real, or old: tests/android/adb passing
# on to the real one, dropping the exit status) | expected: the driver's
# mode (normal or production), or "fails": it stops at a failed check
# (SIGABRT, through the shell status 134)
cases=$work/cases
cat > "$cases" <<'EOF'
production||x86_64|--production-timeout|real|production
normal||x86_64||real|normal
no-proc|--no-proc|x86_64||real|fails
old-adb||x86_64||old|normal
old-adb-no-proc|--no-proc|x86_64||old|fails
EOF
# --abi for each other ABI the device lists, where this machine runs its
# programs natively (the harness's executor); the others are said to be
# skipped.
IFS=, read -r -a listed <<< "$abilist"
for other in "${listed[@]}"; do
  [ "$other" != "$abi" ] || continue
  read -r kind detail <<< "$(/usr/bin/python3 "$harness" where "$other" kernel)"
  if [ "$kind" = native ]; then
    driver[$other]=$root/build/$(/usr/bin/python3 "$harness" preset "$other" glibc)/driver/business_uid_holder_process_test
    /usr/bin/python3 "$harness" prepare "$other" > "$root/build/adb-prepare-$other.log" 2>&1 ||
      { cat "$root/build/adb-prepare-$other.log" >&2; fail "the $other target did not build"; }
    echo "abi-$other||$other|--abi $other|real|normal" >> "$cases"
  else
    echo "adb: case abi-$other skipped: this machine runs $other programs $kind ${detail:-}, not natively"
  fi
done
run_case() {  # run_case NAME DEVICE-OPTIONS ABI ARGUMENTS ADB: output in $work/NAME.*
  local name=$1 device_options arguments path=$PATH
  read -r -a device_options <<< "$2"
  read -r -a arguments <<< "$4"
  [ "$5" != old ] || path=$root/tests/android:$PATH
  env PATH="$path" FAKE_ADB_THROUGH="$([ "$5" = old ] && echo /usr/bin/adb)" \
    bash scripts/android/adb-device.sh --abi "$abi" --sdk "$sdk" "${device_options[@]}" "$userland" \
    bash "$self" case "$work/$name" --prebuilt "${driver[$3]}" "${arguments[@]}" \
    > "$work/$name.device" 2>&1 || echo "adb-device.sh ended with status $?" >> "$work/$name.device"
}
judge_case() {  # judge_case NAME EXPECTED ADB: says what the case did; fails where it was not so
  local name=$1 expected=$2 status
  [ -f "$work/$name.status" ] || { cat "$work/$name.device" >&2; fail "case $name did not run"; }
  status=$(cat "$work/$name.status")
  echo "adb: android-run.sh, case $name (status $status):"
  sed 's/^/    /' "$work/$name.out"
  grep '^android-run:' "$work/$name.err" | sed 's/^/    /'
  # What android-run.sh and adb say themselves is not the driver's.
  grep -v -e '^android-run: ' -e ': 1 file pushed' "$work/$name.err" > "$work/$name.driver-err" || true
  case "$expected" in
    normal|production)
      /usr/bin/python3 "$harness/judge_driver.py" "$expected" "exit $status" "$work/$name.out" \
        "$work/$name.driver-err" --entries "$work/$name.entries" | sed 's/^/    /' ||
        fail "case $name: not the driver's $expected mode, as it must be"
      ;;
    fails)
      # The driver's stop, as the caller of android-run.sh sees it: an adb
      # before Android 7 hands back both of the driver's streams as one.
      local out=$work/$name.out
      if [ "$3" = old ]; then
        cat "$work/$name.out" "$work/$name.driver-err" > "$work/$name.both"
        cp "$work/$name.both" "$work/$name.driver-err"
        out=/dev/null
      fi
      /usr/bin/python3 "$harness/judge_driver.py" aborts "exit $status" "$out" "$work/$name.driver-err" \
        --check 'length > 0 && length < static_cast<ssize_t>(sizeof(self) - 1)' | sed 's/^/    /' ||
        fail "case $name: not the driver's stop at its readlink of /proc/self/exe"
      ;;
    *) fail "case $name: no such expectation as '$expected'" ;;
  esac
}

# The production mode waits a minute on the device: it runs beside the
# others once its driver has started, which is after its push.
production_pid=""
while IFS='|' read -r -u 3 name device_options case_abi arguments adb expected; do
  if [ "$name" = production ]; then
    run_case "$name" "$device_options" "$case_abi" "$arguments" "$adb" &
    production_pid=$!
    production_expected=$expected
    production_adb=$adb
    until [ -s "$work/$name.out" ] || ! kill -0 "$production_pid" 2>/dev/null; do sleep 0.2; done
    continue
  fi
  run_case "$name" "$device_options" "$case_abi" "$arguments" "$adb"
  judge_case "$name" "$expected" "$adb"
done 3< "$cases"
if [ -n "$production_pid" ]; then
  wait "$production_pid"
  judge_case production "$production_expected" "$production_adb"
fi
echo "adb: every check passed"
