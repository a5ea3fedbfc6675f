#!/usr/bin/env bash
# Proves that bionic reads the property area that device_root_properties
# (scripts/android/device-root.sh) lays, and nothing where the area is not
# one its reader takes: getprop (USERLAND/getprop, the C library's answers)
# runs in a root of its own, a tmpfs in a mount namespace of its own, whose
# /dev holds the area of each case below.
#
#   scripts/android/property-area/area-test.sh USERLAND ABI
#
# Exits 0 when every case held, 1 when one did not, 3 where this machine
# cannot make the root (not root, no mount namespace).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 USERLAND ABI" >&2; exit 2; }
userland=$1 abi=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../device-root.sh"
[ -x "$userland/getprop" ] || { echo "area-test: no getprop in $userland" >&2; exit 2; }
if [ "$(id -u)" != 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
  echo "area-test: needs root and a mount namespace: not run"
  exit 3
fi
tool=$(device_root_property_tool)
# The writer is built with the host's g++ there; clang must find nothing to
# warn of either.
clang++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only "$here/property_area.cpp" ||
  { echo "area-test: clang++ warns of the property area's writer" >&2; exit 1; }

# The device's properties, and names whose parts share prefixes and lengths,
# so that the trie's siblings branch both ways at several depths, and a value
# as long as the record holds (91 bytes).
long=$(printf 'v%.0s' $(seq 91))
mapfile -t expected < <(device_root_property_lines "$abi" 33
  printf '%s\n' ro.a=left ro.zz=right ro.b.c=deep ro.bb=same-length ro=top x.y.z= "t.long=$long")

# CASE READ CHANGE: what getprop must read, every property exactly (all) or
# nothing at all, after what is done to the laid area (a command run with
# the area's path after it).
cases=$(cat <<'TABLE'
laid           all     true
absent         nothing rm
user-owned     nothing chown 2000:0
group-owned    nothing chown 0:2000
group-writable nothing chmod 0464
other-writable nothing chmod 0446
bad-magic      nothing area_poke 8
bad-version    nothing area_poke 12
short          nothing truncate -s 127
TABLE
)
# area_poke OFFSET FILE: one byte of the header changed.
area_poke() { printf '\377' | dd of="$2" bs=1 seek="$1" conv=notrunc status=none; }
export -f area_poke

work=$(mktemp -d "${TMPDIR:-/tmp}/area-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$tool" "$work/area" "${expected[@]}"
printf '%s\n' "${expected[@]}" > "$work/names"
# What getprop must print: each property as "[NAME]: [VALUE]", in the listing
# and read one by one; or no listing, and each read as empty.
sed 's/^\([^=]*\)=\(.*\)$/[\1]: [\2]/' "$work/names" | LC_ALL=C sort > "$work/all-listed"
cp "$work/all-listed" "$work/all-read"
: > "$work/nothing-listed"
sed 's/^\([^=]*\)=.*$/[\1]: []/' "$work/names" | LC_ALL=C sort > "$work/nothing-read"

failed=0
while read -r name read change; do
  # The case's root: getprop and the area, which the change is made to
  # inside the namespace, where the tmpfs's files are root's.
  unshare --mount --propagation private -- bash -euc '
    root=$1 work=$2 getprop=$3 change=$4
    mkdir -p "$root"
    mount -t tmpfs -o mode=0755 area-test "$root"
    mkdir "$root/dev"
    cp "$getprop" "$root/getprop"
    install -m 0444 "$work/area" "$root/dev/__properties__"
    $change "$root/dev/__properties__"
    chroot "$root" /getprop | LC_ALL=C sort > "$work/listed"
    while IFS== read -r property _; do
      printf "[%s]: [%s]\n" "$property" "$(chroot "$root" /getprop "$property")"
    done < "$work/names" | LC_ALL=C sort > "$work/got"
  ' area-test "$work/root" "$work" "$userland/getprop" "$change" < /dev/null ||
    { echo "area-test: $abi: $name: the root could not be made" >&2; failed=1; continue; }
  if cmp -s "$work/listed" "$work/$read-listed" && cmp -s "$work/got" "$work/$read-read"; then
    echo "area-test: $abi: $name: read $read: PASS"
  else
    echo "area-test: $abi: $name: should read $read, but getprop listed:" >&2
    cat "$work/listed" "$work/got" >&2
    failed=1
  fi
done <<< "$cases"

# Each release that scripts/runs.tsv pairs with its SDK level (its filters,
# and its controls that pass: the others pair a release with a later level
# on purpose) is the one the device root names.
source "$here/../../runs.sh"
for pair in $(run_field "$abi" bionic filters) $(run_field "$abi" bionic controls); do
  IFS=: read -r release sdk expect <<< "$pair"
  [ "${expect:-pass}" = pass ] || continue
  if device_root_property_lines "$abi" "$sdk" | grep -qx "ro.build.version.release=$release"; then
    echo "area-test: SDK $sdk is Android $release: PASS"
  else
    echo "area-test: SDK $sdk: the device root does not name Android $release" >&2
    failed=1
  fi
done

# What the writer refuses, writing nothing: a value longer than the record
# holds, a name with an empty part, a name given twice, a word without "=".
for refused in "t.long=v$long" a..b=1 .a=1 a.=1 =1 a "ro.a=1 ro.a=2"; do
  status=0
  # shellcheck disable=SC2086  # the words are the properties
  "$tool" "$work/refused" $refused 2>/dev/null || status=$?
  if [ "$status" -eq 2 ] && [ ! -e "$work/refused" ] && [ ! -e "$work/refused.new" ]; then
    echo "area-test: the writer refuses '$refused': PASS"
  else
    echo "area-test: the writer took '$refused' (status $status)" >&2
    failed=1
  fi
  rm -f "$work/refused"
done
exit "$failed"
