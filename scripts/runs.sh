# Sourced by the scripts that build and run the targets: scripts/runs.tsv,
# the one table of what runs where, read by field.
#
#   run_field ABI LIBC COLUMN   prints the column of the target's row (an
#                               empty line where the table says "-", none);
#                               fails, saying so, where there is no such row
#                               or column
#   run_abis LIBC               prints the ABIs of the C library's rows, in
#                               the table's order, separated by spaces
#   run_native ABI LIBC         succeeds where this machine runs the build
#                               itself: its native column is yes, or i386
#                               where the kernel runs i386 programs
#                               (i386_native of scripts/emulation/binfmt.sh)
#
# Run as a script:
#   bash scripts/runs.sh --targets        the README's table of targets
#   bash scripts/runs.sh --check-readme   fails where the README's table
#                                         differs from that
runs_table=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/runs.tsv

run_field() {
  awk -F '\t' -v abi="$1" -v libc="$2" -v column="$3" '
    /^#/ { next }
    !header { for (i = 1; i <= NF; i++) index_of[$i] = i; header = 1; next }
    $1 == abi && $2 == libc {
      found = 1
      if (!(column in index_of)) bad = 1
      else print ($index_of[column] == "-") ? "" : $index_of[column]
    }
    END {
      if (!found) { print "runs.tsv: no row for " abi " on " libc > "/dev/stderr"; exit 1 }
      if (bad) { print "runs.tsv: no column " column > "/dev/stderr"; exit 1 }
    }' "$runs_table"
}

run_native() {
  local native
  native=$(run_field "$1" "$2" native) || return 2
  case "$native" in
    yes) return 0 ;;
    no) return 1 ;;
    i386)
      declare -F i386_native >/dev/null ||
        source "$(dirname "$runs_table")/emulation/binfmt.sh"
      i386_native ;;
    *) echo "runs.tsv: $1 on $2: native is '$native'" >&2; return 2 ;;
  esac
}

run_abis() {
  awk -F '\t' -v libc="$1" '/^#/ { next } !header { header = 1; next } $2 == libc { printf "%s%s", sep, $1; sep = " " } END { print "" }' \
    "$runs_table"
}

# The README's table: a target is its ABI and preset, or the host's.
runs_targets_markdown() {
  echo '| target | C library | where it is proven |'
  echo '|---|---|---|'
  awk -F '\t' '
    /^#/ { next }
    !header { for (i = 1; i <= NF; i++) index_of[$i] = i; header = 1; next }
    {
      target = ($2 == "glibc") ? $1 " development host" : $1 ", `" $index_of["preset"] "`"
      print "| " target " | " $2 " | " $index_of["proven"] " |"
    }' "$runs_table"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  readme=$(dirname "$runs_table")/../README.md
  case "${1:-}" in
    --targets) runs_targets_markdown ;;
    --check-readme)
      if ! diff -u <(runs_targets_markdown) <(grep -F -A 20 '| target | C library | where it is proven |' "$readme" |
                                               sed '/^$/,$d'); then
        echo "runs.sh: the README's table of targets differs from scripts/runs.tsv (bash scripts/runs.sh --targets prints it)" >&2
        exit 1
      fi
      echo "runs.sh: the README's table of targets is scripts/runs.tsv's" ;;
    *) echo "usage: $0 --targets | --check-readme" >&2; exit 2 ;;
  esac
fi
