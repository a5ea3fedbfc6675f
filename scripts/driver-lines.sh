# Sourced by every script that runs the verification driver and judges what
# it printed (the release step, the load run, the bionic runs and the
# emulated machines): the one statement of the driver's lines.
#
# The driver's lines in each mode, as patterns, in order.
normal_pass_lines=(
  '^success: [0-9]+ms PASS$'
  '^failure: [0-9]+ms PASS$'
  '^escaped-writer-exit: [0-9]+ms PASS$'
  '^owned-writer: [0-9]+ms PASS$'
  '^escaped-writer-timeout: [0-9]+ms PASS$'
  '^flood: [0-9]+ms PASS$'
  '^owned-writer: [0-9]+ms PASS$'
  '^closed standard descriptors: PASS$'
  '^launch failure and repeated EINTR: PASS$'
)
production_lines=(
  '^owned-writer: [0-9]+ms PASS$'
  '^production 60-second timeout: PASS$'
)

#   check_driver_lines WHAT FILE PATTERN...
#
# FILE must hold one line per pattern, each matching the pattern at its
# place.  Otherwise says why, naming WHAT, and returns 1.
check_driver_lines() {
  local what=$1 file=$2
  shift 2
  local lines
  mapfile -t lines < "$file"
  if [ ${#lines[@]} -ne $# ]; then
    echo "$what: expected $# driver lines, got ${#lines[@]}" >&2
    [ ${#lines[@]} -eq 0 ] || printf '  %s\n' "${lines[@]}" >&2
    return 1
  fi
  local index=0 pattern
  for pattern in "$@"; do
    if ! [[ "${lines[$index]}" =~ $pattern ]]; then
      echo "$what: line $((index + 1)) is '${lines[$index]}'," \
        "expected /$pattern/" >&2
      return 1
    fi
    index=$((index + 1))
  done
}
