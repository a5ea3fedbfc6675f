#!/usr/bin/env bash
# AddressSanitizer and UndefinedBehaviorSanitizer (preset asan) over every
# test but the production mode, with the leak checks on; the driver's tests
# one at a time, without the leak check in their fixtures (each fixture is
# this instrumented executable: its start-up and the leak check at its exit
# take some 60 ms of a scenario's 200); one normal pass with the leak check
# everywhere, at a limit that fits the instrumented fixtures
# (scripts/runs.tsv, host-asan).  Then the driver's normal pass under valgrind
# memcheck (a plain build: valgrind and ASan do not mix).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
/usr/bin/python3 "$root/scripts/harness" run host-asan
bash "$root/scripts/load/valgrind-driver.sh"
