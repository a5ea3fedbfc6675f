#!/usr/bin/env bash
# The runner as a CMake package, used the two ways an outside project would:
# installed and found with find_package, and built in with add_subdirectory.
# Checks that the installed tree holds the library, its one header and the
# package files and nothing else, that the driver installs only as its own
# component, that a request for an incompatible version is refused, and that
# add_subdirectory builds neither the driver nor the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
consumer_source=$root/tests/consumer

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "package: $*" >&2
  exit 1
}

# The files under a directory, one relative path a line, sorted.
tree() {
  (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
}

same_list() {
  local what=$1 expected=$2 actual=$3
  if [ "$expected" != "$actual" ]; then
    echo "package: $what: expected" >&2
    printf '%s\n' "$expected" >&2
    echo "package: got" >&2
    printf '%s\n' "$actual" >&2
    exit 1
  fi
}

# --- build and install the project ------------------------------------------
build=$work/build
prefix=$work/prefix
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DBUSINESS_UID_HOLDER_WERROR=ON -DBUSINESS_UID_HOLDER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
cmake --install "$build" --prefix "$prefix"

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[ -n "$libdir" ] || fail "no CMAKE_INSTALL_LIBDIR in the cache"
config_dir=$libdir/cmake/business_uid_holder
expected=$(LC_ALL=C sort <<EOF
include/business_uid_holder/package_manager_runner.h
$libdir/libbusiness_uid_holder.a
$config_dir/business_uid_holderConfig.cmake
$config_dir/business_uid_holderConfigVersion.cmake
$config_dir/business_uid_holderTargets.cmake
$config_dir/business_uid_holderTargets-release.cmake
EOF
)
same_list "installed files" "$expected" "$(tree "$prefix")"
cmp "$root/business_uid_holder/package_manager_runner.h" \
  "$prefix/include/business_uid_holder/package_manager_runner.h" ||
  fail "the installed header differs from the source"
# The package must stand on its own once installed.
if grep -rlF -e "$root" -e "$build" "$prefix/$config_dir" "$prefix/include"; then
  fail "the installed package files name the source or the build tree"
fi

# The driver only on request, and then nothing else.
driver_prefix=$work/driver-prefix
cmake --install "$build" --prefix "$driver_prefix" --component driver
same_list "driver component" "bin/business_uid_holder_process_test" "$(tree "$driver_prefix")"
[ -x "$driver_prefix/bin/business_uid_holder_process_test" ] || fail "the installed driver is not executable"

# --- a consumer of the installed package ------------------------------------
consumer=$work/consumer-find-package
cmake -S "$consumer_source" -B "$consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCONSUMER_MODE=find_package -DCONSUMER_VERSION=0.1 >/dev/null
cmake --build "$consumer" -j "$(nproc)"
"$consumer/business_uid_holder_consumer"

# 0.1.0 answers requests for 0.1 only: before 1.0 a minor release may break.
for version in 0.2 1.0 0.0.9; do
  log=$work/version-$version.log
  if cmake -S "$consumer_source" -B "$work/consumer-version-$version" \
       -DCMAKE_PREFIX_PATH="$prefix" -DCONSUMER_MODE=find_package \
       -DCONSUMER_VERSION="$version" >"$log" 2>&1; then
    fail "find_package accepted 0.1.0 for a request for $version"
  fi
  grep -q 'compatible with requested version' "$log" ||
    { cat "$log" >&2; fail "the request for $version failed for another reason"; }
done

# --- a consumer that builds the source tree in ------------------------------
consumer=$work/consumer-add-subdirectory
cmake -S "$consumer_source" -B "$consumer" -DCONSUMER_MODE=add_subdirectory \
  -DBUSINESS_UID_HOLDER_SOURCE_DIR="$root" -DBUSINESS_UID_HOLDER_WERROR=ON >/dev/null
cmake --build "$consumer" -j "$(nproc)"
"$consumer/business_uid_holder_consumer"
# Everything the build made: the consumer, the README's example and the
# runner, no driver, no tests.
built=$(cd "$consumer" && find . -path ./CMakeFiles -prune -o -type f \
          \( -name '*.a' -o -name '*.so' -o -perm -u+x \) -print |
        sed 's|^\./||' | LC_ALL=C sort)
same_list "add_subdirectory build" "$(LC_ALL=C sort <<EOF
business_uid_holder_consumer
business_uid_holder_example
business_uid_holder/business_uid_holder/libbusiness_uid_holder.a
EOF
)" "$built"

# --- the README's example call, and what it prints there --------------------
# The code block after the README's marker line, without its fences.
readme_output=$(awk '/^<!-- the output of tests\/consumer\/example.cpp/ { marked = 1; next }
                     marked && /^```$/ { if (inside) exit; inside = 1; next }
                     inside { print }' "$root/README.md")
[ -n "$readme_output" ] || fail "the README shows no output of tests/consumer/example.cpp"
example_output=$("$consumer/business_uid_holder_example")
same_list "the README's example output" "$readme_output" "$example_output"
echo "package: installed tree, driver component, versions, both consumers and the README's example checked"
