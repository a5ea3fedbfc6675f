#!/usr/bin/env bash
# Builds and runs the whole test suite: every step under scripts/ci/, in
# order of name.  Installs what it needs first (as root).
#   scripts/test-all.sh            all steps
#   scripts/test-all.sh host i386  only the steps whose names contain a word
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh" all || exit 1

passed=0
failed=0
failures=()
for step in "$root"/scripts/ci/*.sh; do
  name=$(basename "$step" .sh)
  if [ $# -gt 0 ]; then
    wanted=no
    for word in "$@"; do [[ "$name" == *"$word"* ]] && wanted=yes; done
    [ "$wanted" = yes ] || continue
  fi
  echo "=== step $name"
  started=$(date +%s)
  if bash "$step"; then
    passed=$((passed + 1))
    echo "=== step $name passed in $(( $(date +%s) - started )) s"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "=== step $name FAILED after $(( $(date +%s) - started )) s"
  fi
done

[ $failed -eq 0 ] || echo "failed steps: ${failures[*]}"
echo "steps: $passed passed, $failed failed"
[ $failed -eq 0 ]
