#!/usr/bin/env bash
# The README's table of targets is scripts/runs.tsv's, the table that the
# build and run scripts read: what the README says runs where is what runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/runs.sh" --check-readme
