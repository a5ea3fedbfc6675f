#!/usr/bin/env bash
# fetch-first
# prepare-in-background
# beside-the-step-before
# scripts/android/android-run.sh end to end, through Debian's adb client and
# a running adb daemon: Android 10's adbd, built for this machine from
# Debian's android-platform-tools sources (scripts/android/adbd-build.sh),
# chrooted as the shell user in a root of Android's shape with Android's
# mksh and toybox and a property area (scripts/android/adb-device.sh).  The
# driver is built by the bionic kit's link-capable NDK stand-in
# (scripts/android/bionic-toolchain.sh), linked statically (--static).
#
#   - the daemon itself: the client lists it, a shell runs there as the
#     shell user, a file goes there and back whole, getprop answers from the
#     property area, and a shell's exit status comes back through adb shell;
#   - adb-device.sh refuses a port of the emulators' range and fails a
#     command that leaves a process behind;
#   - android-run.sh against it, a table of cases: the normal pass, the
#     production mode (run beside the others, as it waits a minute), --abi
#     x86 on a device that lists x86_64,x86 (where this kernel runs i386
#     programs), and a driver that fails on the device (a root without
#     /proc, where it cannot read /proc/self/exe), whose status must reach
#     android-run.sh's caller; each twice more through an adb from before
#     Android 7 that drops the exit status (tests/android/adb in front of
#     the real client), the normal pass and the failure.
#
#   scripts/ci/28-adb.sh          the whole step
#   scripts/ci/28-adb.sh fetch    only download adbd's sources (before the
#                                 package audit)
#   scripts/ci/28-adb.sh prepare  only build adbd, which scripts/run-steps.sh
#                                 starts in the background of the steps
#                                 before this one ("# prepare-in-background")
#
# The test command runs the step beside the bionic step ("# beside-the-step-
# before"): its minute of production mode would otherwise leave the
# processors idle.
#
# Without the kits beside the checkout (../shared/android-bionic-kit), the
# step says so and skips; where this machine cannot make the device (not
# root, no namespaces), it says so and skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
self=$root/scripts/ci/28-adb.sh
cd "$root"
fail() {
  echo "adb: $*" >&2
  exit 1
}
case "${1:-}" in
  fetch) exec bash scripts/android/adbd-build.sh fetch ;;
  prepare) exec bash scripts/android/adbd-build.sh ;;
  ""|daemon) ;;
  *) echo "usage: $0 [fetch|prepare]" >&2; exit 2 ;;
esac
# The device: this machine's ABI, and the properties a device of it has
# (device_root_property_lines of scripts/android/device-root.sh).
abi=x86_64
sdk=33
source scripts/android/device-root.sh
properties=$(device_root_property_lines "$abi" "$sdk")
abilist=$(sed -n 's/^ro\.product\.cpu\.abilist=//p' <<< "$properties")

# --- the daemon itself (run by adb-device.sh: bash 28-adb.sh daemon WORK) ----
if [ "${1:-}" = daemon ]; then
  work=$2
  devices=$(adb devices | tr -d '\r' | sed -n '2,$p' | sed '/^$/d')
  [ "$devices" = "$ANDROID_SERIAL	device" ] || fail "adb devices listed '$devices', not $ANDROID_SERIAL alone"
  while IFS='=' read -r name expected; do
    got=$(adb shell getprop "$name" < /dev/null)
    [ "$got" = "$expected" ] || fail "getprop $name answered '$got', expected '$expected'"
  done <<< "$properties"
  echo "adb: adb devices lists $ANDROID_SERIAL; getprop answers from the property area:" $properties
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

# --- what the step needs --------------------------------------------------------
status=0
bash scripts/android/bionic-toolchain.sh || status=$?
if [ "$status" -eq 3 ]; then
  echo "adb: skipped: no Android kits beside this checkout"
  exit 0
fi
[ "$status" -eq 0 ] || exit "$status"
USERLAND_ABIS=$abi bash scripts/android/userland-build.sh
started=$(date +%s)
bash scripts/android/adbd-build.sh
echo "adb: adbd ready in $(( $(date +%s) - started )) s"
userland=$root/build/bionic/userland/$abi
export ANDROID_NDK_HOME=$root/build/bionic/toolchain/ndk
source scripts/runs.sh
source scripts/driver-lines.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
bash scripts/android/adb-device.sh --abi "$abi" --sdk "$sdk" \
  "$userland" bash "$self" daemon "$work" < /dev/null || status=$?
if [ "$status" -eq 3 ]; then
  echo "adb: skipped: this machine cannot make the device"
  exit 0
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
# case: name | adb-device.sh's options | android-run.sh's arguments | adb in
# front (real, or old: tests/android/adb passing on to the real one, dropping
# the exit status) | expected: the driver's lines (normal or production) and
# status 0, or "fails" and the status with which the driver aborts (SIGABRT,
# through the shell: 134)
cases=$work/cases
cat > "$cases" <<'EOF'
production||--static --production-timeout|real|production
normal||--static|real|normal
no-proc|--no-proc|--static|real|fails 134
old-adb||--static|old|normal
old-adb-no-proc|--no-proc|--static|old|fails 134
EOF
# --abi for each other ABI the device lists, where this machine runs its
# programs (scripts/runs.tsv); the others are said to be skipped.
IFS=, read -r -a listed <<< "$abilist"
for other in "${listed[@]}"; do
  [ "$other" != "$abi" ] || continue
  if run_native "$other" bionic; then
    echo "abi-$other||--static --abi $other|real|normal" >> "$cases"
  else
    echo "adb: case abi-$other skipped: this machine does not run $other programs (scripts/runs.tsv)"
  fi
done
run_case() {  # run_case NAME DEVICE-OPTIONS ARGUMENTS ADB: output in $work/NAME.{out,err,status}
  local name=$1 device_options arguments path=$PATH status=0
  read -r -a device_options <<< "$2"
  read -r -a arguments <<< "$3"
  if [ "$4" = old ]; then
    path=$root/tests/android:$PATH
  fi
  env PATH="$path" FAKE_ADB_THROUGH="$([ "$4" = old ] && echo /usr/bin/adb)" \
    bash scripts/android/adb-device.sh --abi "$abi" --sdk "$sdk" \
    "${device_options[@]}" "$userland" bash scripts/android/android-run.sh "${arguments[@]}" \
    > "$work/$name.out" 2> "$work/$name.err" || status=$?
  echo "$status" > "$work/$name.status"
}
judge_case() {  # judge_case NAME EXPECTED: says what the case did; fails where it was not so
  local name=$1 expected=$2 status
  status=$(cat "$work/$name.status")
  echo "adb: android-run.sh, case $name (status $status):"
  sed 's/^/    /' "$work/$name.out"
  grep '^android-run:' "$work/$name.err" | sed 's/^/    /'
  case "$expected" in
    normal|production)
      [ "$status" -eq 0 ] || { cat "$work/$name.err" >&2; fail "case $name ended with $status"; }
      local lines=normal_pass_lines[@]
      [ "$expected" = normal ] || lines=production_lines[@]
      check_driver_lines "adb: case $name" "$work/$name.out" "${!lines}" ||
        fail "case $name: the driver's lines are not those of its $expected mode"
      ;;
    fails\ *)
      [ "$status" -eq "${expected#fails }" ] ||
        { cat "$work/$name.err" >&2; fail "case $name ended with $status, expected ${expected#fails }"; }
      grep -q 'assertion "length > 0' "$work/$name.err" "$work/$name.out" ||
        { cat "$work/$name.err" >&2; fail "case $name: no report of the failed readlink of /proc/self/exe"; }
      ;;
  esac
}

# The production mode waits a minute on the device: it runs beside the
# others once its driver has started, which is after its build and push, so
# that the next case's build of the same preset meets a finished one.
production_pid=""
while IFS='|' read -r -u 3 name device_options arguments adb expected; do
  if [ "$name" = production ]; then
    run_case "$name" "$device_options" "$arguments" "$adb" &
    production_pid=$!
    production_expected=$expected
    until [ -s "$work/$name.out" ] || ! kill -0 "$production_pid" 2>/dev/null; do sleep 0.2; done
    continue
  fi
  run_case "$name" "$device_options" "$arguments" "$adb"
  judge_case "$name" "$expected"
done 3< "$cases"
if [ -n "$production_pid" ]; then
  wait "$production_pid"
  judge_case production "$production_expected"
fi
echo "adb: every check passed"
