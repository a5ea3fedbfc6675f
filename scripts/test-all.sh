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

# A selected step with a line "# fetch-first" downloads what it needs here,
# run as "bash STEP fetch" (the emulated machines' kernels and userland, the
# sources of Android's mksh and toybox, adbd's): fetched inside a step, a
# stale package list would be refreshed there, and apt-get update runs
# whatever hooks the machine's apt configuration names; and the audit below
# would see the downloads.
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
why=
if [ "$(id -u)" -ne 0 ]; then
  why="needs root"
elif ! recorder=$("$root/scripts/audit/package-audit.sh" build); then
  why="the recorder did not build"
elif ! "$recorder" probe; then
  why="this kernel offers no fanotify mount marks or mount namespaces"
else
  audit=yes
fi
if [ -n "$why" ]; then
  echo "package audit: skipped ($why)"
  echo "skipped audit-packages: $why" >> "$results"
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
skipped=$(grep -c '^skipped ' "$results")
failed=$(grep -c '^failed ' "$results")
sed -n 's/^skipped /skipped step /p' "$results"
[ "$failed" -eq 0 ] || echo "failed steps: $(sed -n 's/^failed //p' "$results" | paste -sd ' ')"
echo "steps: $passed passed, $skipped skipped, $failed failed"
[ "$failed" -eq 0 ]
