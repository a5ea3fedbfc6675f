#!/usr/bin/env bash
# Builds the preset of one architecture and runs its tests under qemu-user,
# through a binfmt handler that lasts as long as this script: ctest starts
# each test program through the emulator itself (the toolchain file names
# it), but a test program that starts another program of the architecture,
# itself for instance, needs the kernel's handler.
#
#   scripts/emulation/qemu-user-tests.sh armv7|aarch64|i386 [CTEST ARGUMENT]...
#
# Further arguments go to ctest, e.g. --repeat until-fail:10.
#
# Environment (scripts/emulation/run-settings.sh):
#   EMULATED_MACHINE_BUILD  a static build of the architecture, already built
#                           (the bionic builds, for one), whose tests run
#                           instead of the preset's, with the same filter
#   EMULATED_MACHINE_ENV    NAME=VALUE words set for every test
#   EMULATED_MACHINE_RUN    a name for the run, which the witness's log takes
#                           instead of the test preset's
#
# The test presets for qemu-user leave out what it cannot run: the tests
# that need a child subreaper (the driver's among them), the signal flood,
# the threads that fork while calls run and the terminal stops (label
# "native": qemu-user can leave such a child deadlocked inside the emulator,
# or stopped), and, for time, the stress run.
# scripts/emulation/emulated-steps.sh runs the driver and the "native" tests
# on an emulated machine of the same architecture instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/emulation/run-settings.sh"
cd "$root"
arch=${1:-}
[ $# -gt 0 ] && shift
case "$arch" in
  armv7) build_preset=arm-linux-gnueabihf test_preset=arm-linux-gnueabihf ;;
  aarch64) build_preset=aarch64-linux-gnu test_preset=aarch64-linux-gnu ;;
  i386) build_preset=i386 test_preset=i386-qemu-user ;;
  *) echo "usage: $0 armv7|aarch64|i386" >&2; exit 2 ;;
esac

source "$root/scripts/emulation/binfmt.sh"
binfmt_register_arch "$arch"

if [ -n "$run_build" ]; then
  # The test preset's filter, what qemu-user cannot run, from its one
  # definition; the other settings are the test presets' too.
  exclude=$(/usr/bin/python3 -c '
import json, sys
presets = json.load(open(sys.argv[1]))["testPresets"]
print(next(p for p in presets if p["name"] == "qemu-user")["filter"]["exclude"]["label"])
' "$root/CMakePresets.json")
  tests=(ctest --test-dir "$run_build" -LE "$exclude" --output-on-failure -j 2
         --no-tests=error)
else
  cmake --preset "$build_preset"
  cmake --build --preset "$build_preset" -j "$(nproc)"
  tests=(ctest --preset "$test_preset")
fi

# A native witness watches the machine while the tests run: a test that
# overran its time by far may have been held up by the whole machine (not
# run at all, or every process waiting for the disk), which no test can
# tell from the inside.  Its lines follow the tests' results.
witness_dir=$root/build/freeze-witness
mkdir -p "$witness_dir"
# Runs side by side may build it at once: each into a file of its own.
g++ -std=c++17 -O2 -Wall -Wextra -Werror -o "$witness_dir/freeze_witness.$$" \
  "$root/scripts/emulation/freeze-witness/freeze_witness.cpp"
mv -f "$witness_dir/freeze_witness.$$" "$witness_dir/freeze_witness"
witness_log=$witness_dir/${run_name:-$test_preset}.log
rm -f "$witness_log"
"$witness_dir/freeze_witness" "$witness_log" &
witness=$!
status=0
env "${run_environment[@]}" "${tests[@]}" "$@" || status=$?
kill -TERM "$witness"
wait "$witness" || true
cat "$witness_log"
exit "$status"
