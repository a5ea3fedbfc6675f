#!/usr/bin/env bash
# The package audit of scripts/test-all.sh: did the steps use anything that
# a fresh machine would lack after scripts/install-deps.sh?
#
#   scripts/audit/package-audit.sh build          builds the recorder, prints its path
#   scripts/audit/package-audit.sh check OPENED   judges what the recorder wrote
#
# test-all.sh runs the steps under the recorder (package-audit/opened_files.cpp),
# which lists every file they opened outside the checkout and the temporary
# directories.  A file that a package owns may be used when that package is
#   - named in install-deps.sh, or a dependency of one (Depends and
#     Pre-Depends, recursively), or
#   - essential or of priority required on this machine's architecture, or
#     a dependency of one: every Debian system has those.
# Priority important is not enough, as a minimal image may leave those out:
# a step that needs one names it in install-deps.sh.  Files that no package
# owns (generated at install time, caches) are listed for information, but
# executing one or loading it as a library fails the audit: such a program
# was installed by hand (/usr/local, /opt, a home directory).
#
# Some files are read only because they exist: a program that finds none
# behaves the same, so their packages are not needed, and such a file
# (matched by "incidental" below) counts for nothing:
#   - glibc reads the locale aliases when LANG names a locale that is not in
#     the locale archive (C.UTF-8 is not), then finds it in /usr/lib/locale;
#   - Python's site module reads every .pth file in the system's module
#     directories, whichever packages put them there;
#   - pkg_resources, which setools' sesearch and seinfo import, reads the
#     metadata (*.egg-info, *.dist-info) of every distribution there,
#     whichever packages put them there;
#   - apt reads every file in /etc/apt/apt.conf.d, whichever packages put
#     them there;
#   - glibc loads the NSS modules that /etc/nsswitch.conf names and skips
#     those that are not installed ("files", in libc6, knows the users);
#   - GoogleTest's CMake package includes GMock's targets when libgmock-dev
#     is installed (the tests use no GMock: its headers would count).
#   - OpenSSL's libcrypto (Python's hashlib, for one) reads the system's
#     openssl.cnf, which the openssl package installs, and uses its own
#     defaults when there is none.
#
# Writes owners.txt, allowed.txt, verdicts.txt and unowned.txt beside OPENED.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$root/build/package-audit
tool=$work/opened_files
incidental='^/etc/locale\.alias$|^/usr/lib/python3/dist-packages/[^/]*\.pth$'
incidental+='|^/usr/lib/python3/dist-packages/[^/]*\.(egg|dist)-info(/|$)'
incidental+='|^/etc/apt/apt\.conf\.d/|^/usr/lib/[^/]*/libnss_[^/]*\.so\.2$'
incidental+='|^/usr/lib/[^/]*/cmake/GTest/GMockTargets[^/]*\.cmake$'
incidental+='|^/etc/ssl/openssl\.cnf$'

build() {
  local source=$root/scripts/audit/package-audit/opened_files.cpp
  mkdir -p "$work"
  if [ ! -x "$tool" ] || [ "$source" -nt "$tool" ]; then
    g++ -std=c++17 -O2 -Wall -Wextra -Werror -o "$tool.tmp" "$source" >&2
    mv "$tool.tmp" "$tool"
  fi
  echo "$tool"
}

check() {
  local opened=$1 dir native problems=0
  dir=$(dirname "$opened")
  if [ ! -f "$opened" ]; then
    echo "package audit: no recording ($opened)" >&2
    return 1
  fi
  if grep -Eq '^(overflow|unresolved)' "$opened"; then
    echo "package audit: the recording is incomplete:" \
      "$(grep -E '^(overflow|unresolved)' "$opened" | tr '\t\n' '  ')" >&2
    problems=1
  fi
  [ -x "$tool" ] || build >/dev/null

  native=$(dpkg --print-architecture)
  local named base
  mapfile -t named < <("$root/scripts/install-deps.sh" --print all)
  mapfile -t base < <(dpkg-query -W \
      -f '${db:Status-Abbrev}\t${binary:Package}\t${Architecture}\t${Essential}\t${Priority}\n' |
    awk -F'\t' -v native="$native" '$1 ~ /^ii/ && ($3 == native || $3 == "all") &&
      ($4 == "yes" || $5 == "required") { print $2 }')
  # Every package reached, real or virtual, is printed unindented; of a
  # choice (a | b) both sides are followed, which errs towards allowing.
  apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
      --no-breaks --no-replaces --no-enhances "${named[@]}" "${base[@]}" |
    grep -v '^ ' | tr -d '<>' | sed -E "s/:($native|any|all)\$//" | sort -u > "$dir/allowed.txt"

  "$tool" owners "$opened" > "$dir/owners.txt"
  # One line per opened file: verdict, package (or -), path.
  awk -F'\t' -v native="$native" -v allowed_file="$dir/allowed.txt" \
      -v incidental="$incidental" '
    function bare(name) { sub(":(" native "|all)$", "", name); return name }
    BEGIN { while ((getline name < allowed_file) > 0) allowed[name] = 1 }
    $3 ~ incidental { print "incidental\t" $1 "\t" $3; next }
    $1 == "-" {
      if ($2 == "E" || $3 ~ /\.so(\.[0-9]+)*$/) print "foreign\t-\t" $3
      else print "unowned\t-\t" $3
      next
    }
    {
      count = split($1, owners, ",")
      names = ""
      verdict = "outside"
      for (i = 1; i <= count; i++) {
        name = bare(owners[i])
        names = names (i > 1 ? "," : "") name
        if (name in allowed) verdict = "allowed"
      }
      print verdict "\t" names "\t" $3
    }' "$dir/owners.txt" > "$dir/verdicts.txt"

  awk -F'\t' '$1 == "unowned" { print $3 }' "$dir/verdicts.txt" > "$dir/unowned.txt"
  echo "package audit: $(awk -F'\t' '$1 == "allowed" || $1 == "outside"' "$dir/verdicts.txt" | wc -l)" \
    "installed files opened, from $(awk -F'\t' '$1 == "allowed" || $1 == "outside" { print $2 }' \
      "$dir/verdicts.txt" | sort -u | wc -l) packages;" \
    "$(grep -c '^incidental' "$dir/verdicts.txt") read only because they exist;" \
    "$(wc -l < "$dir/unowned.txt") that no package owns (listed in $dir/unowned.txt)"

  if grep -q '^outside' "$dir/verdicts.txt"; then
    problems=1
    echo "package audit: FAILED: the steps used packages that scripts/install-deps.sh" \
      "does not bring in (name them there):" >&2
    awk -F'\t' '$1 == "outside" {
        count[$2]++
        if (count[$2] <= 3) examples[$2] = examples[$2] (count[$2] > 1 ? ", " : "") $3
      }
      END { for (name in count) printf "  %s (%d file%s): %s%s\n", name, count[name],
              (count[name] > 1 ? "s" : ""), examples[name], (count[name] > 3 ? ", ..." : "") }' "$dir/verdicts.txt" |
      sort >&2
  fi
  if grep -q '^foreign' "$dir/verdicts.txt"; then
    problems=1
    echo "package audit: FAILED: the steps executed or loaded files that no package owns:" >&2
    awk -F'\t' '$1 == "foreign" { print "  " $3 }' "$dir/verdicts.txt" | head -n 20 >&2
    local more
    more=$(grep -c '^foreign' "$dir/verdicts.txt")
    [ "$more" -le 20 ] || echo "  ... $((more - 20)) more in $dir/verdicts.txt" >&2
  fi
  [ "$problems" -eq 0 ]
}

case "${1:-} $#" in
  "build 1") build ;;
  "check 2") check "$2" ;;
  *) echo "usage: $0 build | check OPENED" >&2; exit 2 ;;
esac
