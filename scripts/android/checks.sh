# Sourced by the Android steps (scripts/ci/25-android.sh, 26-android-ndk.sh)
# and scripts/android/android-run.sh, with check_prefix set to the name their
# lines start with.
#
#   say TEXT...          one line of what was proven, on standard output
#   fail TEXT...         one line on standard error, then exit 1
#   has FILE TEXT...     FILE holds every TEXT, runs of blanks and line ends
#                        read as one space; else shows FILE and fails
#   release_of REVISION  an NDK's release name: 25.2.9519653 is r25c
say() {
  echo "$check_prefix: $*"
}
fail() {
  echo "$check_prefix: $*" >&2
  exit 1
}
has() {
  local file=$1 text
  shift
  for text in "$@"; do
    grep -qF -- "$text" <(tr -s ' \n' ' ' < "$file") ||
      { cat "$file" >&2; fail "expected \"$text\" in $file"; }
  done
}
release_of() {
  local major=${1%%.*} rest=${1#*.} minor
  minor=${rest%%.*}
  if [[ "$minor" =~ ^[0-9]+$ ]] && [ "$minor" -gt 0 ] && [ "$minor" -lt 26 ]; then
    printf 'r%s%b\n' "$major" "\\x$(printf '%x' $((97 + minor)))"
  else
    echo "r$major"
  fi
}
