#!/usr/bin/env bash
# The order in which scripts/run-steps.sh runs the steps, on a tree of
# stand-in steps: a step whose background preparation is still running lets
# the steps after it go first and runs as soon as it has ended; a step with
# "# after-preparations" waits for every preparation and runs after the
# steps that waited for theirs; every step runs exactly once and gets its
# line in RESULTS, and the preparation's status is shown.  The stand-ins
# decide when the preparation ends through files, never through time, so
# that a slow machine gives the same order.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "run-steps: $*" >&2
  exit 1
}

# The stand-in tree: scripts/run-steps.sh and scripts/ci/ with five steps.
# Each step appends its name to ORDER.  The preparation of 27-prepared
# ends once the file "release" exists and exits with PREPARE_STATUS; the
# step named in RELEASE_AFTER creates that file and then waits until the
# preparation has ended, so that the order does not hang on a race.
tree=$work/tree
mkdir -p "$tree/scripts/ci"
cp "$root/scripts/run-steps.sh" "$tree/scripts/"
stand_in() {  # stand_in NAME [HEADER-LINE]
  {
    echo '#!/usr/bin/env bash'
    [ -z "${2:-}" ] || echo "$2"
    cat <<EOF
set -eu
if [ "\${1:-}" = prepare ]; then
  echo "preparing $1"
  while [ ! -f "\$WORK/release" ] && [ -d "\$WORK" ]; do sleep 0.05; done
  exit "\$PREPARE_STATUS"
fi
echo "$1" >> "\$WORK/order"
if [ "\$RELEASE_AFTER" = "$1" ]; then
  touch "\$WORK/release"
  while [ ! -f "\$TREE/build/prepare-27-prepared.status" ]; do sleep 0.05; done
fi
[ "$1" != 40-failing ]
EOF
  } > "$tree/scripts/ci/$1.sh"
}
stand_in 10-first
stand_in 27-prepared '# prepare-in-background'
stand_in 30-second
stand_in 40-failing
stand_in 70-measuring '# after-preparations'
stand_in 80-last

# RELEASE_AFTER | steps selected | PREPARE_STATUS | 27 says it waits |
# expected order.  RELEASE_AFTER "-27" or "-70" is no step: the test itself
# releases the preparation once run-steps.sh has said that 27, or 70, waits
# for it, with nothing left that may run in front.
cases=(
  "10-first||0|no|10-first 27-prepared 30-second 40-failing 70-measuring 80-last"
  "30-second||0|yes|10-first 30-second 27-prepared 40-failing 70-measuring 80-last"
  "40-failing||0|yes|10-first 30-second 40-failing 27-prepared 70-measuring 80-last"
  "80-last|first prepared second last|3|yes|10-first 30-second 80-last 27-prepared"
  "-70||0|yes|10-first 30-second 40-failing 27-prepared 70-measuring 80-last"
  "-27|prepared|0|yes|27-prepared"
)
waits_line='=== step 27-prepared waits for its preparation; the steps after it go first'
for entry in "${cases[@]}"; do
  IFS='|' read -r release_after words prepare_status says_waits expected <<< "$entry"
  label="preparation released by $release_after, steps '${words:-all}'"
  rm -f "$work/order" "$work/release" "$work/results" "$work/output"
  rm -rf "$tree/build"
  : > "$work/results"
  read -r -a selection <<< "$words"
  WORK=$work TREE=$tree RELEASE_AFTER=$release_after PREPARE_STATUS=$prepare_status \
    timeout 120 bash "$tree/scripts/run-steps.sh" "$work/results" "${selection[@]}" \
    > "$work/output" 2>&1 &
  runner=$!
  case "$release_after" in
    -27) release_on=$waits_line ;;
    -70) release_on='=== step 70-measuring waits for the preparation of 27-prepared' ;;
    *) release_on="" ;;
  esac
  if [ -n "$release_on" ]; then
    until grep -qxF "$release_on" "$work/output"; do
      kill -0 "$runner" 2>/dev/null || break
      sleep 0.05
    done
    touch "$work/release"
  fi
  status=0
  wait "$runner" || status=$?
  output=$(cat "$work/output")
  [ "$status" -eq 0 ] || fail "$label: run-steps.sh ended with status $status: $output"
  order=$(paste -sd' ' "$work/order")
  [ "$order" = "$expected" ] || fail "$label: ran '$order', expected '$expected'"
  # Every step that ran has its line, in the order it ran, and 40 failed.
  expected_results=""
  for name in $expected; do
    outcome=passed
    [ "$name" != 40-failing ] || outcome=failed
    expected_results+="$outcome $name"$'\n'
  done
  [ "$(cat "$work/results")"$'\n' = "$expected_results" ] ||
    fail "$label: results were: $(cat "$work/results")"
  grep -qx "=== preparing step 27-prepared ended with status $prepare_status" <<< "$output" ||
    fail "$label: the preparation's status $prepare_status is not shown: $output"
  grep -qx 'preparing 27-prepared' <<< "$output" ||
    fail "$label: the preparation's log is not shown: $output"
  [ -z "$release_on" ] || grep -qxF "$release_on" <<< "$output" ||
    fail "$label: run-steps.sh never said '$release_on': $output"
  if [ "$says_waits" = yes ]; then
    grep -qxF "$waits_line" <<< "$output" || fail "$label: 27 did not say that it waits: $output"
  else
    ! grep -qF 'waits for' <<< "$output" ||
      fail "$label: a step said it waits, though the preparation had ended: $output"
  fi
  echo "run-steps: $label: $order"
done
echo "run-steps: every order as expected (${#cases[@]} cases)"
