#!/usr/bin/env bash
# AddressSanitizer and UndefinedBehaviorSanitizer over every ctest test except
# the production mode, plus one normal pass of the driver; then the driver's
# normal pass under valgrind memcheck (a plain build: valgrind and ASan do
# not mix).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/ci-sanitizers

CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUSINESS_UID_HOLDER_SANITIZE=address,undefined -DBUSINESS_UID_HOLDER_WERROR=ON
cmake --build "$build" -j "$(nproc)"

# Leak checks are on; a forked child that _exits skips them, which is what
# the runner's children and the tests' forked callers do.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j 2 -LE 'production|driver'

# The driver's tests hold every scenario to its 200 ms limit, and each
# fixture is this instrumented executable: its start-up and the leak check
# at its exit take some 60 ms of that.  Run them one at a time, without the
# leak check in the fixtures, so that the limit measures the runner rather
# than the instrumentation.
ASAN_OPTIONS=${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0} \
  ctest --test-dir "$build" --output-on-failure -j 1 -L driver -LE production

# One normal pass with the leak check everywhere, the driver's own included;
# the limit is raised so that the instrumented fixtures fit in it.
work_root=$(mktemp -d)
trap 'rm -rf "$work_root"' EXIT
VORLANE_PROCESS_TEST_TIMEOUT_MS=1000 VORLANE_PROCESS_TEST_WORK_ROOT=$work_root \
  "$build/driver/business_uid_holder_process_test"

bash "$root/scripts/load/valgrind-driver.sh"
