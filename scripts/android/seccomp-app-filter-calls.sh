#!/usr/bin/env bash
# Measures what this project's static glibc programs of one ABI call outside
# Android's app policies: the rows of scripts/android/seccomp-app-filter/
# glibc-calls.tsv are found, and checked, with it.
#
#   scripts/android/seccomp-app-filter-calls.sh ABI BUILD USERLAND OUT
#
# BUILD is the ABI's preset build (build/x86_64-linux-gnu, build/i386,
# build/arm-linux-gnueabihf, build/aarch64-linux-gnu), USERLAND the ABI's
# scripts/android/userland-build.sh OUT.  The runs, each traced whole:
#   driver           the driver's normal pass at SDK 33 (under qemu-user
#                    only its start-up: qemu-user refuses it a subreaper);
#   probe            tests/android/glibc_calls_probe.cpp: the C library
#                    calls that the driver and the runner make, once each;
#   runner-pidfd,    the runner's suites, all of their tests (under qemu-user
#   runner-fallback  those it can run), at SDK 33, with the userland's mksh
#                    as their extra shell and toybox's commands first on PATH;
#   userland         the userland's mksh running a small script of what a
#                    device's shell does, with toybox's commands.
# Every run has GLIBC_TUNABLES=glibc.pthread.rseq=0, as the filtered runs
# have: an rseq in a trace shows the switch did not take.
# x86_64 and x86 run natively under strace -f; armeabi-v7a and arm64-v8a
# under qemu-user, whose strace log lists the emulated program's calls (a
# filter there would filter qemu's own host calls), through a binfmt handler
# of this checkout (python3 scripts/harness with-binfmt) so that the programs they
# start are emulated and traced too.  Then seccomp-app-filter-calls.py
# prints, for Android 10, 11, 13, 14 and 15, the calls outside the policy
# and which programs made them, and checks them against the table.  The
# traces stay in OUT.  Exits 1 when a run failed or the table misses a call.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 4 ] || { echo "usage: $0 ABI BUILD USERLAND OUT" >&2; exit 2; }
abi=$1
build=$(cd "$2" && pwd)
userland=$(cd "$3" && pwd)
mkdir -p "$4"
out=$(cd "$4" && pwd)
prog=seccomp-app-filter-calls
kit=${ANDROID_SECCOMP_KIT:-$root/../shared/android-seccomp-kit}
[ -f "$kit/SHA256SUMS" ] || { echo "$prog: no seccomp kit at $kit (ANDROID_SECCOMP_KIT)" >&2; exit 3; }
strace=$(command -v strace) || { echo "$prog: no strace" >&2; exit 1; }
# Each ABI's C++ compiler, as its preset has it, for the probe.
case "$abi" in
  x86_64) arch=x86_64 tracer=strace cxx=(g++) ;;
  x86) arch=x86 tracer=strace cxx=(g++ -m32) ;;
  armeabi-v7a) arch=arm tracer=qemu qemu=qemu-arm-static binfmt_arch=armv7
    cxx=(clang++ --target=arm-linux-gnueabihf -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard
         -fuse-ld=lld) ;;
  arm64-v8a) arch=arm64 tracer=qemu qemu=qemu-aarch64-static binfmt_arch=aarch64
    cxx=(clang++ --target=aarch64-linux-gnu -fuse-ld=lld) ;;
  *) echo "$prog: unknown ABI $abi" >&2; exit 2 ;;
esac
driver=$build/driver/business_uid_holder_process_test
suites=(business_uid_holder_runner_tests_pidfd business_uid_holder_runner_tests_fallback)
for program in "$driver" "${suites[@]/#/$build/tests/runner/}" "$userland/mksh" \
    "$userland/toybox" "$userland/env"; do
  [ -x "$program" ] || { echo "$prog: no $program" >&2; exit 1; }
done
if [ "$tracer" = qemu ]; then
  qemu=$(command -v "$qemu") || { echo "$prog: $abi: no $qemu, nothing measured" >&2; exit 3; }
  [ "${HARNESS_BINFMT:-}" = "$binfmt_arch" ] ||
    exec /usr/bin/python3 "$root/scripts/harness" with-binfmt "$binfmt_arch" bash "$0" "$@"
fi

rm -rf "$out/work" "$out"/*.trace "$out"/*.out "$out/policies"
mkdir -p "$out/work" "$out/bin" "$out/policies"
probe=$out/bin/glibc_calls_probe
"${cxx[@]}" -std=c++17 -O2 -Wall -Wextra -Werror -static -o "$probe" \
  "$root/tests/android/glibc_calls_probe.cpp"
# toybox's commands by the names a script calls them with; the shell under
# its own name, so that strace tells it from this machine's mksh.
ln -sf "$userland/mksh" "$out/bin/android-mksh"
while read -r command; do
  if [ "$command" = env ]; then
    ln -sf "$userland/env" "$out/bin/env"
  else
    ln -sf "$userland/toybox" "$out/bin/$command"
  fi
done < "$userland/toybox-commands"

cat > "$out/userland.sh" <<'SCRIPT'
# What the device's shell does for a test or an engineer, with toybox.
set -e
cd "$WORK"
mkdir -p a/b
touch a/b/file
chmod 600 a/b/file
ls -l a/b > listing
readlink -f a/b/file > /dev/null
printf '%s\n' one two three | grep -c . > count
read -r lines < count
[ "$lines" = 3 ]
cat count listing > /dev/null
yes | grep -m 2 y > /dev/null
sleep 0.1 &
wait $!
setsid sleep 0
env -i GLIBC_TUNABLES="$GLIBC_TUNABLES" A=1 env > /dev/null
id > /dev/null || true
here=$(cat <<END
here-document $lines
END
)
[ "$here" = "here-document 3" ]
trap 'trapped=yes' USR1
kill -USR1 $$
[ "$trapped" = yes ]
( exit 3 ) || status=$?
[ "$status" = 3 ]
exec 3> descriptor
echo written >&3
exec 3>&-
ulimit -n > /dev/null
umask 022
x=$(pwd)
cd a && cd "$x"
sleep 5 &
kill $! && wait $! || true
rm -r a
rm descriptor listing count
echo "userland: done"
SCRIPT

tunables=glibc.pthread.rseq=0
# traced LABEL ENV_ARGUMENT... -- PROGRAM [ARGUMENT]...: one run of PROGRAM,
# traced whole, into OUT/LABEL.trace, with env(1)'s ENV_ARGUMENTs.
traced() {
  local label=$1 status=0 reader environment=()
  shift
  while [ "$1" != -- ]; do
    environment+=("$1")
    shift
  done
  shift
  if [ "$tracer" = strace ]; then
    env "${environment[@]}" "$strace" -f -q -Y -o "$out/$label.trace" "$@" \
      > "$out/$label.out" 2>&1 || status=$?
  else
    # One pipe for every emulated process's log: qemu-user opens its log
    # file anew in each process it starts, truncating a file of the same
    # name, and a pipe keeps each process's lines (written a line at a time).
    rm -f "$out/$label.fifo"
    mkfifo "$out/$label.fifo"
    cat "$out/$label.fifo" > "$out/$label.trace" &
    reader=$!
    exec {keep}> "$out/$label.fifo"
    env "${environment[@]}" QEMU_LOG=strace QEMU_LOG_FILENAME="$out/$label.fifo" \
      "$qemu" "$@" > "$out/$label.out" 2>&1 || status=$?
    exec {keep}>&-
    wait "$reader"
    rm -f "$out/$label.fifo"
  fi
  echo "$prog: $abi: $label: exit status $status, $(grep -c . "$out/$label.trace") trace lines" >&2
  return "$status"
}

failed=0
work=$out/work/driver
mkdir -p "$work"
if [ "$tracer" = strace ]; then
  traced driver GLIBC_TUNABLES=$tunables BUSINESS_UID_HOLDER_TEST_SDK_LEVEL=33 \
    VORLANE_PROCESS_TEST_WORK_ROOT="$work" -- "$driver" || failed=1
  [ "$(grep -c ' PASS$' "$out/driver.out")" -eq 9 ] ||
    { echo "$prog: $abi: the driver's pass did not print nine PASS lines" >&2; failed=1; }
else
  # qemu-user refuses the driver a child subreaper, and the driver stops
  # there (an assertion): its trace is its start-up, and the probe stands in
  # for the C library calls of the rest.
  traced driver GLIBC_TUNABLES=$tunables BUSINESS_UID_HOLDER_TEST_SDK_LEVEL=33 \
    VORLANE_PROCESS_TEST_WORK_ROOT="$work" -- "$driver" || true
  grep -q 'PR_SET_CHILD_SUBREAPER' "$out/driver.out" ||
    { echo "$prog: $abi: the driver did not stop where qemu-user refuses it" >&2; failed=1; }
fi
mkdir -p "$out/work/probe"
traced probe GLIBC_TUNABLES=$tunables -- "$probe" "$out/work/probe" || failed=1
# qemu-user crashes or deadlocks in the suites' "native" tests
# (tests/runner/CMakeLists.txt).  Under qemu-user a test that fails still
# makes its calls, and a few fail for the trace alone (the descriptor of the
# log pipe, which each emulated process holds, and qemu's own signal
# emulation): their status is shown, not judged.
filter=()
[ "$tracer" = strace ] ||
  filter=(--gtest_filter=-SignalStorm.*:PipeInheritance.*:TerminalStop.*:Cancellation.*)
for suite in "${suites[@]}"; do
  # A background job of a shell without job control starts with SIGINT and
  # SIGQUIT ignored, which the signal-state tests would find in what the
  # child inherits: every signal is set back to its default.
  traced "${suite#business_uid_holder_}" --default-signal GLIBC_TUNABLES=$tunables \
    PATH="$out/bin:$PATH" BUSINESS_UID_HOLDER_TEST_SDK_LEVEL=33 \
    BUSINESS_UID_HOLDER_TEST_EXTRA_SHELL="android_mksh=$out/bin/android-mksh" \
    -- "$build/tests/runner/$suite" "${filter[@]}" || [ "$tracer" = qemu ] || failed=1
done
mkdir -p "$out/work/userland"
traced userland -i GLIBC_TUNABLES=$tunables PATH="$out/bin" WORK="$out/work/userland" \
  TMPDIR="$out/work/userland" -- "$out/bin/android-mksh" "$out/userland.sh" || failed=1
grep -qx 'userland: done' "$out/userland.out" ||
  { echo "$prog: $abi: the userland script did not finish" >&2; failed=1; }

policies=()
for release in 10 11 13 14 15; do
  /usr/bin/python3 "$root/scripts/android/seccomp-policy-check.py" --kit "$kit" \
    --app-policy "$release" "$arch" > "$out/policies/$release"
  policies+=(--policy "$release=$out/policies/$release")
done
ours=()
for program in "$driver" "${suites[@]/#/$build/tests/runner/}" "$userland/mksh" \
    "$userland/toybox" "$userland/env" "$probe"; do
  ours+=(--ours "$program")
done
/usr/bin/python3 "$root/scripts/android/seccomp-app-filter-calls.py" --arch "$arch" \
  "${policies[@]}" "${ours[@]}" --control pidfd_open --table "$root/scripts/android/seccomp-app-filter/glibc-calls.tsv" \
  "$out"/{driver,probe,runner_tests_pidfd,runner_tests_fallback,userland}.trace || failed=1
exit "$failed"
