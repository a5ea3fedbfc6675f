#!/usr/bin/env bash
# The harness's own tables of cases (its executor, its judges), and the
# README's tables of targets and runs: the ones scripts/targets.tsv and
# scripts/runs.tsv make, so that what the README says runs where is what runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
/usr/bin/python3 "$root/scripts/harness" self-test
/usr/bin/python3 "$root/scripts/harness" check-readme
