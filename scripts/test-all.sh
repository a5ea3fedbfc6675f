#!/usr/bin/env bash
# Builds and runs the whole test suite: every step under scripts/ci/, in
# order of name.  Installs what it needs first (as root).
#   scripts/test-all.sh            all steps
#   scripts/test-all.sh host i386  only the steps whose names contain a word
#
# As root, the steps run under the package audit
# (scripts/audit/package-audit.sh), which counts as one more step,
# audit-packages: it fails when the steps used an installed package that
# scripts/install-deps.sh does not bring in, which a fresh machine would
# lack.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh" all || exit 1

results=$(mktemp)
trap 'rm -f "$results"' EXIT

# The emulated machines' kernels and userland are downloaded with the rest of
# the installation, for every selected step that names a machine in a line
# "# emulated-machine: ARCH" (27-bionic uses the i386 machine only where the
# kernel refuses i386 programs, but it is fetched all the same).  Fetched inside a
# step, a stale package list would be refreshed there, and apt-get update
# runs whatever hooks the machine's apt configuration names.
while read -r machine; do
  echo "=== fetching the emulated $machine machine's packages"
  if ! bash "$root/scripts/emulation/emulated-machine.sh" "$machine" fetch; then
    echo "failed fetch-$machine" >> "$results"
  fi
done < <(bash "$root/scripts/run-steps.sh" --list "$@" |
  xargs -r sed -n 's/^# emulated-machine: //p' | sort -u)

# A selected step with a line "# fetch-first" downloads what it needs here,
# run as "bash STEP fetch", for the same reasons (28-adb fetches the sources
# that adbd is built from).
while read -r step; do
  name=$(basename "$step" .sh)
  echo "=== fetching for step $name"
  if ! bash "$step" fetch; then
    echo "failed fetch-$name" >> "$results"
  fi
done < <(bash "$root/scripts/run-steps.sh" --list "$@" | xargs -r grep -lx '# fetch-first')

# The audit starts only now: installing opens every package it touches.
steps_status=0
audit=no
if [ "$(id -u)" -ne 0 ]; then
  echo "package audit: skipped (needs root)"
elif ! recorder=$("$root/scripts/audit/package-audit.sh" build); then
  echo "package audit: skipped (the recorder did not build)"
elif ! "$recorder" probe; then
  echo "package audit: skipped (this kernel offers no fanotify mount marks or mount namespaces)"
else
  audit=yes
fi

if [ "$audit" = yes ]; then
  opened=$root/build/package-audit/opened.txt
  rm -f "$opened"
  # Only installed files matter; the builds' and tests' own files are many.
  excluded=()
  for prefix in "$root" /tmp /var/tmp "${TMPDIR:-/tmp}" /dev /proc /sys /run; do
    excluded+=(--exclude "$prefix")
  done
  "$recorder" record "$opened" "${excluded[@]}" -- \
    bash "$root/scripts/run-steps.sh" "$results" "$@" || steps_status=$?
  echo "=== step audit-packages"
  if "$root/scripts/audit/package-audit.sh" check "$opened"; then
    echo "passed audit-packages" >> "$results"
    echo "=== step audit-packages passed"
  else
    echo "failed audit-packages" >> "$results"
    echo "=== step audit-packages FAILED"
  fi
else
  bash "$root/scripts/run-steps.sh" "$results" "$@" || steps_status=$?
fi
# run-steps.sh itself ends with 0 when it ran every step, however they did: a
# killed or broken run would otherwise pass with the steps it got through.
if [ "$steps_status" -ne 0 ]; then
  echo "the steps' runner ended with status $steps_status before the last step"
  echo "failed run-steps" >> "$results"
fi

passed=$(grep -c '^passed ' "$results")
failed=$(grep -c '^failed ' "$results")
[ "$failed" -eq 0 ] || echo "failed steps: $(sed -n 's/^failed //p' "$results" | paste -sd ' ')"
echo "steps: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
