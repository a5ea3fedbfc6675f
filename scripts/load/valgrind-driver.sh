#!/usr/bin/env bash
# Runs the driver's normal pass under valgrind memcheck and fails on any
# memory error, any definite or indirect leak, or any descriptor that the
# program opened and left open at exit.  The fixtures that the runner starts
# are not traced (they are the same code, exec'd natively); forked copies of
# the driver that never exec (the closed-descriptor caller, a failed launch)
# are still under valgrind and are checked the same way.
#
# valgrind slows the fork-to-exec path of a traced process to around 100 ms
# on an idle machine and to several times that on a busy one, and the forked
# callers that never exec (a failed launch) run their whole way under it.
# What this pass proves is the memory, leak and descriptor checks, not the
# runner's timing, so the scenario limit is the largest the driver accepts
# (VALGRIND_DRIVER_TIMEOUT_MS, default 5000): every fixture has started and
# written its pid or its output long before it.  Set BUILD_DIR to change the
# build.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/valgrind-driver}
limit=${VALGRIND_DRIVER_TIMEOUT_MS:-5000}

if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed (scripts/install-deps.sh all)" >&2
  exit 1
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUSINESS_UID_HOLDER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target business_uid_holder_process_test -j "$(nproc)" >/dev/null

work_root=$(mktemp -d)
logs=$(mktemp -d)
trap 'rm -rf "$work_root" "$logs"' EXIT

status=0
VORLANE_PROCESS_TEST_TIMEOUT_MS=$limit VORLANE_PROCESS_TEST_WORK_ROOT=$work_root \
  valgrind --tool=memcheck --track-fds=yes --leak-check=full \
  --errors-for-leak-kinds=definite,indirect --error-exitcode=99 \
  --trace-children=no --log-file="$logs/memcheck.%p" \
  "$build/driver/business_uid_holder_process_test" > "$logs/driver.out" 2> "$logs/driver.err" &
driver=$!
wait "$driver" || status=$?
cat "$logs/driver.out"
/usr/bin/python3 "$root/scripts/harness/judge_driver.py" normal "exit $status" "$logs/driver.out" \
  "$logs/driver.err" --limit "$limit" --work-root "$work_root" || status=1

problems=0
for log in "$logs"/memcheck.*; do
  # A descriptor is fine when it is one of 0..2 or was inherited; anything
  # else was opened by the program and is listed with where it was opened.
  leaked=$(awk '
    /Open (file )?descriptor [0-9]+/ {
      if (pending != "") print pending
      match($0, /descriptor [0-9]+/)
      number = substr($0, RSTART + 11, RLENGTH - 11) + 0
      pending = (number > 2) ? $0 : ""
      next
    }
    pending != "" && /<inherited from parent>/ { pending = ""; next }
    pending != "" && /^==[0-9]+== *$/ { print pending; pending = ""; next }
    END { if (pending != "") print pending }
  ' "$log")
  if [ -n "$leaked" ]; then
    echo "descriptors left open ($log):"; echo "$leaked"; problems=$((problems + 1))
  fi
  if grep -Eq 'ERROR SUMMARY: [1-9]|definitely lost: [1-9]|indirectly lost: [1-9]' "$log"; then
    echo "memcheck errors or leaks ($log):"; problems=$((problems + 1))
    grep -v -e '^--' "$log"
  elif [ -n "$leaked" ]; then
    grep -v -e '^--' "$log"
  fi
done

# The summaries of the driver process itself, for the record.
grep -E 'FILE DESCRIPTORS|in use at exit|definitely lost|indirectly lost|ERROR SUMMARY' \
  "$logs/memcheck.$driver" || true

if [ "$status" -ne 0 ] || [ "$problems" -ne 0 ]; then
  echo "valgrind driver run FAILED (exit status $status, $problems problem logs)"
  exit 1
fi
echo "valgrind driver run: no memory error, no leak, no descriptor left open"
