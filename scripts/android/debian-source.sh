# Sourced by the scripts that build test tools from Debian 12's source
# packages (scripts/android/userland-build.sh, scripts/android/adbd-build.sh).
#
# debian_orig_tarball PACKAGE VERSION CACHE
#   Prints the path of the orig tarball of Debian 12's source package PACKAGE
#   at upstream VERSION, in CACHE.  When it is not there yet it is fetched
#   with apt-get source --download-only through a private apt setup:
#   deb-src entries for bookworm main only, with lists of their own, so that
#   the machine's apt configuration and package lists stay as they are.  The
#   download is held to the checksum that its .dsc names.  Says why and
#   returns 1 when that fails, or when Debian's package is at another version.
debian_orig_tarball() {
  local package=$1 version=$2 cache=$3 found
  found=$(ls "$cache/${package}_${version}".orig.tar.* 2>/dev/null | head -n 1)
  if [ -n "$found" ]; then
    echo "$found"
    return 0
  fi
  local apt=$cache/apt-$package download=$cache/download-$package
  rm -rf "$download"
  mkdir -p "$apt/lists/partial" "$download"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
    > "$apt/sources.list"
  local options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
                 -o "Dir::State::Lists=$apt/lists" -o Debug::NoLocking=1)
  echo "debian-source: apt-get update (deb-src, bookworm main, private lists)" >&2
  apt-get -q "${options[@]}" update >&2 ||
    { echo "debian-source: apt-get update of the source lists failed" >&2; return 1; }
  echo "debian-source: apt-get source --download-only $package" >&2
  # Only the .dsc and the orig tarball are used: a Debian part that the
  # mirror no longer serves (it has happened) fails apt-get, not this.
  local fetched=0
  (cd "$download" && apt-get -q "${options[@]}" source --download-only "$package" >&2) ||
    fetched=$?
  local dsc orig name sum
  dsc=$(ls "$download/${package}"_*.dsc 2>/dev/null | head -n 1)
  orig=$(ls "$download/${package}_${version}".orig.tar.* 2>/dev/null | head -n 1)
  if [ "$fetched" -ne 0 ] && { [ -z "$dsc" ] || [ -z "$orig" ]; }; then
    echo "debian-source: apt-get source $package failed" >&2
    return 1
  fi
  if [ -z "$dsc" ] || [ -z "$orig" ]; then
    echo "debian-source: Debian's $package is not $version any more: ${dsc:+$(basename "$dsc")}" >&2
    return 1
  fi
  name=$(basename "$orig")
  sum=$(awk -v name="$name" '/^Checksums-Sha256:/ {on = 1; next} /^[^ ]/ {on = 0}
                             on && $3 == name {print $1}' "$dsc")
  if [ -z "$sum" ]; then
    echo "debian-source: no checksum of $name in $dsc" >&2
    return 1
  fi
  if ! echo "$sum  $orig" | sha256sum --quiet -c - >&2; then
    echo "debian-source: the downloaded $name does not match its .dsc" >&2
    return 1
  fi
  mv "$orig" "$cache/$name"
  rm -rf "$download"
  echo "$cache/$name"
}
