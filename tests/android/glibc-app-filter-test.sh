#!/usr/bin/env bash
# Tests the app filters that scripts/android/seccomp-app-filter.sh writes
# for this project's static glibc programs, natively, on one of the ABIs
# this machine's kernel runs (x86_64, and x86 where it runs i386 programs).
#
#   tests/android/glibc-app-filter-test.sh ABI BUILD USERLAND OUT
#
# BUILD is the ABI's preset build (build/x86_64-linux-gnu, build/i386),
# USERLAND the ABI's scripts/android/userland-build.sh OUT; OUT gets the
# filters, each run's output and the loader, compiled here from
# tests/android/app_filter_exec.cpp.  The suites run with the userland's
# mksh as their extra shell and toybox's commands first on PATH, as in a
# device root, and are told the filter (BUSINESS_UID_HOLDER_TEST_APP_FILTER):
# the tests that start this machine's own /bin/sh would skip themselves
# where the filter killed it.  Some tests start this machine's /bin/sh and
# tools, x86-64 programs, which a 32-bit device's filter refuses whole: on
# x86 the suites, and their clone3 control, run as a 32-bit app on a 64-bit
# device does, under x86_64's filter, whose x86 part judges the suites.  Every run has
# GLIBC_TUNABLES=glibc.pthread.rseq=0 unless it says otherwise.  The cases:
#   pass-R    the driver's normal pass under Android R's filter at R's SDK
#             level (13 at 33, 14 at 34, 15 at 35; 10 at 29, 11 at 30):
#             nine lines, status 0, nothing on standard error;
#   suites-R  the runner's suites (pidfd and fallback, all of their tests)
#             under Android R's filter for threaded programs (--threads),
#             at R's level, for 13, 14 and 15: status 0;
#   stacked   the driver's normal pass at SDK 33 under 13's, 14's and 15's
#             filters at once (the loader run three times, one over the
#             other), and the suites under the three --threads filters;
#   the controls, each killed by SIGSYS (status 159 from a shell) before the
#   driver's first line, at the call named, as strace sees the signal:
#   pidfd-10  the pass at SDK 33 under Android 10's filter, at its first
#             pidfd_open (10's policy refuses it, as it would refuse bionic);
#   rseq      the pass under 13's filter without GLIBC_TUNABLES (rseq);
#   no-table  the pass under 13's filter without the glibc table
#             (--c-library bionic), at glibc's start-up (set_robust_list);
#   clone3    the fallback suite under 13's filter for single-threaded
#             programs, at its first thread (clone3).
# Prints a line per case; exits 1 when one failed, 3 when this machine
# cannot run the ABI's programs or there is no seccomp kit
# (scripts/android/seccomp-app-filter.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 4 ] || { echo "usage: $0 ABI BUILD USERLAND OUT" >&2; exit 2; }
abi=$1
build=$(cd "$2" && pwd)
userland=$(cd "$3" && pwd)
mkdir -p "$4"
out=$(cd "$4" && pwd)
prog=glibc-app-filter-test
source "$root/scripts/driver-lines.sh"
case "$abi" in
  x86_64) cxx=(g++) ;;
  x86) cxx=(g++ -m32) ;;
  *) echo "$prog: $abi: only x86_64 and x86 run natively here" >&2; exit 2 ;;
esac
driver=$build/driver/business_uid_holder_process_test
suites=(business_uid_holder_runner_tests_pidfd business_uid_holder_runner_tests_fallback)
for program in "$driver" "${suites[@]/#/$build/tests/runner/}" "$userland/mksh" \
    "$userland/toybox" "$userland/env"; do
  [ -x "$program" ] || { echo "$prog: no $program" >&2; exit 1; }
done
rm -rf "$out/bin"
mkdir -p "$out/bin"
ln -s "$userland/mksh" "$out/bin/android-mksh"
while read -r command; do
  if [ "$command" = env ]; then
    ln -s "$userland/env" "$out/bin/env"
  else
    ln -s "$userland/toybox" "$out/bin/$command"
  fi
done < "$userland/toybox-commands"
loader=$out/app_filter_exec
"${cxx[@]}" -std=c++17 -O2 -Wall -Wextra -Werror -static -o "$loader" \
  "$root/tests/android/app_filter_exec.cpp"
"$loader" 2>/dev/null || [ $? -eq 2 ] ||
  { echo "$prog: $abi: this machine cannot run the ABI's programs" >&2; exit 3; }
tunables=glibc.pthread.rseq=0

suites_abi=$abi
[ "$abi" != x86 ] || suites_abi=x86_64
filter() {  # filter NAME ABI [OPTION]... RELEASE: OUT/NAME.bpf
  local name=$1 filter_abi=$2
  shift 2
  local status=0
  bash "$root/scripts/android/seccomp-app-filter.sh" "$@" "$filter_abi" "$out/$name.bpf" \
    > "$out/$name.filter" || status=$?
  [ "$status" -eq 0 ] || { cat "$out/$name.filter" >&2; exit "$([ "$status" -eq 3 ] && echo 3 || echo 1)"; }
}
for release in 10 11 13 14 15; do
  filter "android-$release" "$abi" "$release"
done
for release in 13 14 15; do
  filter "android-$release-threads" "$suites_abi" --threads "$release"
done
filter android-13-bionic "$abi" --c-library bionic 13
filter android-13-suites "$suites_abi" 13

# run LABEL SDK TUNABLES FILTER... -- PROGRAM [ARGUMENT]...: the program
# under each filter in turn (the first outermost), at the SDK level, its
# output in OUT/LABEL.out and .err and its status, as a shell reports it,
# in OUT/LABEL.status.  TUNABLES no leaves GLIBC_TUNABLES unset.  The
# command in the array tracer, where it is set, runs the whole chain.
tracer=()
run() {
  local label=$1 sdk=$2 with_tunables=$3 chain=("${tracer[@]}") status=0 environment=()
  shift 3
  while [ "$1" != -- ]; do
    chain+=("$loader" "$out/$1.bpf")
    shift
  done
  shift
  [ "$with_tunables" = no ] || environment=(GLIBC_TUNABLES=$tunables)
  rm -rf "$out/work-$label"
  mkdir -p "$out/work-$label"
  # A background job of a shell without job control starts with SIGINT and
  # SIGQUIT ignored, which the signal-state tests would find in what the
  # child inherits: every signal is set back to its default.
  env --default-signal "${environment[@]}" BUSINESS_UID_HOLDER_TEST_SDK_LEVEL="$sdk" \
    VORLANE_PROCESS_TEST_WORK_ROOT="$out/work-$label" TMPDIR="$out/work-$label" \
    PATH="$out/bin:$PATH" BUSINESS_UID_HOLDER_TEST_EXTRA_SHELL="android_mksh=$out/bin/android-mksh" \
    BUSINESS_UID_HOLDER_TEST_APP_FILTER="$label ($abi)" \
    sh -c '"$@"; status=$?; echo "$status" > "$0"; exit 0' "$out/$label.status" \
    "${chain[@]}" "$@" > "$out/$label.out" 2> "$out/$label.err" || status=$?
  [ "$status" -eq 0 ] || echo 125 > "$out/$label.status"
}

failed=0
report() {  # report LABEL OK WHAT
  if [ "$2" = yes ]; then
    echo "$prog: $abi: $1: ok: $3"
  else
    echo "$prog: $abi: $1: FAILED: $3"
    failed=1
  fi
}

passing_driver() {  # passing_driver LABEL
  local label=$1 ok=yes status
  status=$(cat "$out/$label.status")
  [ "$status" -eq 0 ] || ok=no
  [ ! -s "$out/$label.err" ] || ok=no
  check_driver_lines "$label" "$out/$label.out" "${normal_pass_lines[@]}" 2>> "$out/$label.why" ||
    ok=no
  report "$label" "$ok" "the driver's normal pass, status $status$( [ ! -s "$out/$label.err" ] ||
    echo ", standard error: $(head -c 300 "$out/$label.err")")"
}

passing_suites() {  # passing_suites LABEL: OUT/LABEL-SUITE.status
  local label=$1 suite ok status summary
  for suite in "${suites[@]}"; do
    ok=yes
    status=$(cat "$out/$label-$suite.status")
    [ "$status" -eq 0 ] || ok=no
    summary=$(grep -E '^\[  (PASSED|SKIPPED|FAILED) +\] [0-9]+ test' "$out/$label-$suite.out" |
              tr '\n' ' ')
    report "$label $suite" "$ok" "status $status: ${summary:-no summary}"
  done
}

# killed LABEL CALL [quiet]: status 159, the first SIGSYS that strace saw
# was for CALL, and, with quiet, nothing on standard output.
killed() {
  local label=$1 call=$2 quiet=${3:-} ok=yes status seen
  status=$(cat "$out/$label.status")
  [ "$status" -eq 159 ] || ok=no
  [ "$quiet" != quiet ] || [ ! -s "$out/$label.out" ] || ok=no
  seen=$(grep -m 1 -o 'SIGSYS {[^}]*si_syscall=__NR_[a-z0-9_]*' "$out/$label.trace" |
         sed 's/.*si_syscall=__NR_//') || true
  [ "$seen" = "$call" ] || ok=no
  report "$label" "$ok" "status $status, $(grep -c . "$out/$label.out") lines, first SIGSYS at ${seen:-none} (expected $call)"
}

traced_run() {  # traced_run LABEL ...: run, under strace -f outside every filter
  local tracer=(strace -f -qq -e trace=none -e signal=SIGSYS -o "$out/$1.trace")
  run "$@"
}

pids=()
for entry in 13:33 14:34 15:35 10:29 11:30; do
  release=${entry%:*} sdk=${entry#*:}
  run "pass-$release" "$sdk" yes "android-$release" -- "$driver" &
  pids+=($!)
done
run stacked 33 yes android-13 android-14 android-15 -- "$driver" &
pids+=($!)
# strace sees the SIGSYS of a filter that the loader installs under it.
traced_run pidfd-10 33 yes android-10 -- "$driver" &
pids+=($!)
traced_run rseq 33 no android-13 -- "$driver" &
pids+=($!)
traced_run no-table 33 yes android-13-bionic -- "$driver" &
pids+=($!)
traced_run clone3 33 yes android-13-suites -- \
  "$build/tests/runner/business_uid_holder_runner_tests_fallback" &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid"; done
# The suites, one release at a time: each takes a few processors for most
# of a minute.
for entry in 13:33 14:34 15:35; do
  release=${entry%:*} sdk=${entry#*:}
  for suite in "${suites[@]}"; do
    run "suites-$release-$suite" "$sdk" yes "android-$release-threads" -- \
      "$build/tests/runner/$suite" &
  done
  wait
done
for suite in "${suites[@]}"; do
  run "stacked-suites-$suite" 33 yes android-13-threads android-14-threads android-15-threads -- \
    "$build/tests/runner/$suite" &
done
wait

for release in 13 14 15 10 11; do passing_driver "pass-$release"; done
passing_driver stacked
killed pidfd-10 pidfd_open quiet
killed rseq rseq quiet
killed no-table set_robust_list quiet
killed clone3 clone3
for release in 13 14 15; do passing_suites "suites-$release"; done
passing_suites stacked-suites
exit "$failed"
