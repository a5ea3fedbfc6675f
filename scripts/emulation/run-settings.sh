# Sourced by the emulation scripts (emulated-machine.sh, emulated-steps.sh,
# qemu-user-tests.sh): the settings with which a caller runs a build other
# than the architecture's preset, such as the bionic builds of
# scripts/android/bionic-run.sh, beside the preset's runs.
#
#   EMULATED_MACHINE_BUILD  a build directory of the architecture, already
#                           built; empty: the preset's, configured and built
#                           by the script itself
#   EMULATED_MACHINE_ENV    NAME=VALUE words, separated by white space, set
#                           for the driver and for every test (a value holds
#                           no white space)
#   EMULATED_MACHINE_RUN    a name for the run (letters, digits, ".", "_",
#                           "-"): its logs and what the machine is made from
#                           go under that name, so that the preset's own are
#                           not overwritten
#
# Sets run_build (absolute, or empty), run_environment (an array of the
# NAME=VALUE words) and run_name (or empty); exits with status 2 when one of
# them is malformed.
run_build=
if [ -n "${EMULATED_MACHINE_BUILD:-}" ]; then
  if [ ! -f "$EMULATED_MACHINE_BUILD/CTestTestfile.cmake" ]; then
    echo "EMULATED_MACHINE_BUILD=$EMULATED_MACHINE_BUILD is no configured build" \
      "directory with tests" >&2
    exit 2
  fi
  run_build=$(cd "$EMULATED_MACHINE_BUILD" && pwd)
fi

run_environment=()
read -r -a run_environment <<< "${EMULATED_MACHINE_ENV:-}"
for run_assignment in "${run_environment[@]}"; do
  if ! [[ "$run_assignment" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; then
    echo "EMULATED_MACHINE_ENV: '$run_assignment' is no NAME=VALUE" >&2
    exit 2
  fi
done

run_name=${EMULATED_MACHINE_RUN:-}
if [ -n "$run_name" ] &&
   { ! [[ "$run_name" =~ ^[A-Za-z0-9._-]+$ ]] || [ "$run_name" = . ] || [ "$run_name" = .. ]; }; then
  echo "EMULATED_MACHINE_RUN: '$run_name' is no plain name" >&2
  exit 2
fi
