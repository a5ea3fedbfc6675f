#!/usr/bin/env bash
# Builds the runner benchmarks for x86_64 bionic: static programs, linked
# against real bionic with the toolchain of scripts/android/bionic-toolchain.sh,
# which run directly on this x86_64 kernel.  For the benchmarks only: the
# product's own API levels stay those of its presets.
#
#   scripts/bench/bionic-bench-build.sh fetch                download Google Benchmark's sources only
#   scripts/bench/bionic-bench-build.sh [build] [BUILD_DIR]  fetch if needed, then build
#
# Google Benchmark comes from Debian 12's source package `benchmark` (its
# orig tarball, held to the checksum of its .dsc), fetched through a private
# deb-src apt setup (scripts/android/debian-source.sh), and kept
# in build/bionic/cache.  It is built once as a static library for x86_64 at
# API 28 (build/bionic/google-benchmark-x86_64-28) and used again while the
# tarball, the toolchain and this script stay the same.
#
# The programs are built at API 28, the first level with posix_spawn, which
# the caller-memory figures compare with the runner: the x86_64 preset with
# -DANDROID_PLATFORM=android-28, -DCMAKE_EXE_LINKER_FLAGS=-static and -Werror,
# in BUILD_DIR (default build/bionic/bench-x86_64).  Every program reads the
# SDK level from BUSINESS_UID_HOLDER_TEST_SDK_LEVEL (a static program has no
# property area): the runner's pidfd path needs 31 or more there.
#
# The toolchain must be complete (build/bionic/toolchain, or BIONIC_TOOLCHAIN);
# without it the script says so and exits 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prog=bionic-bench-build
package=benchmark
version=1.7.1
api=28
abi=x86_64

mode=build
case "${1:-}" in
  fetch|build) mode=$1; shift ;;
esac
[ $# -le 1 ] || { echo "usage: $0 [fetch|build] [BUILD_DIR]" >&2; exit 2; }
cache=$root/build/bionic/cache
mkdir -p "$cache"
tarball=$cache/${package}_${version}.orig.tar.gz

die() {
  echo "$prog: $*" >&2
  exit 1
}
note() {
  echo "$prog: $*" >&2
}

# --- Google Benchmark's sources: Debian's source package -----------------------
source "$root/scripts/android/debian-source.sh"
fetch_sources() {
  tarball=$(debian_orig_tarball "$package" "$version" "$cache") ||
    die "no sources of $package $version"
}

fetch_sources
[ "$mode" = build ] || exit 0

build=${1:-$root/build/bionic/bench-$abi}
toolchain=${BIONIC_TOOLCHAIN:-$root/build/bionic/toolchain}
[ -f "$toolchain/.bionic-toolchain" ] && grep -q '^complete ' "$toolchain/.bionic-toolchain" ||
  die "no complete toolchain at $toolchain: run scripts/android/bionic-toolchain.sh"
ndk=$toolchain/ndk
export ANDROID_NDK_HOME=$ndk

# --- Google Benchmark, static, for x86_64 bionic at API 28 --------------------
library=$root/build/bionic/google-benchmark-$abi-$api
digest=$( { sha256sum "$0" "$tarball" | cut -d' ' -f1; cat "$toolchain/.bionic-toolchain"; } |
          sha256sum | cut -d' ' -f1)
if [ "$(cat "$library/.built" 2>/dev/null)" = "complete $digest" ]; then
  note "Google Benchmark $version: up to date in $library"
else
  started=$(date +%s)
  rm -rf "$library"
  mkdir -p "$library/source"
  tar -xzf "$tarball" -C "$library/source" --strip-components=1
  note "Google Benchmark $version for $abi, API $api"
  # Its own tests need GoogleTest and would run at configure time; its
  # feature checks only compile when cross-compiling, which is enough here.
  # Its version comes from the release, not from git, which it would look
  # for and run in a source tree that is no repository.
  cmake -S "$library/source" -B "$library/build" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$ndk/build/cmake/android.toolchain.cmake" \
    -DANDROID_ABI=$abi -DANDROID_PLATFORM=android-$api -DANDROID_STL=c++_static \
    -DCMAKE_EXE_LINKER_FLAGS=-static -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$library/install" -DBUILD_SHARED_LIBS=OFF \
    -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
    -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_LTO=OFF -DBENCHMARK_ENABLE_LIBPFM=OFF \
    -DBENCHMARK_ENABLE_INSTALL=ON -DBENCHMARK_INSTALL_DOCS=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_Git=ON \
    > "$library/build.log" 2>&1 ||
    { cat "$library/build.log" >&2; die "configuring Google Benchmark failed"; }
  { cmake --build "$library/build" -j "$(nproc)" && cmake --install "$library/build"; } \
    >> "$library/build.log" 2>&1 ||
    { tail -n 60 "$library/build.log" >&2; die "building Google Benchmark failed"; }
  echo "complete $digest" > "$library/.built"
  note "Google Benchmark built in $(( $(date +%s) - started )) s"
fi
benchmark_dir=$(dirname "$(find "$library/install" -name benchmarkConfig.cmake | head -n 1)")
[ -f "$benchmark_dir/benchmarkConfig.cmake" ] || die "no benchmarkConfig.cmake under $library/install"

# --- the runner's benchmarks ------------------------------------------------------
# A rebuilt toolchain keeps its paths, so CMake would see nothing new and
# keep objects and programs made with the old one: start afresh.
cd "$root"
mkdir -p "$(dirname "$build")"
[ ! -e "$build" ] || [ -f "$build/CMakeCache.txt" ] || die "$build exists and is no build directory"
if [ "$(cat "$build.toolchain" 2>/dev/null)" != "$(cat "$library/.built")" ]; then
  rm -rf "$build"
fi
cmake --preset android-$abi-21 -B "$build" \
  -DANDROID_PLATFORM=android-$api \
  -DCMAKE_EXE_LINKER_FLAGS=-static \
  -DBUSINESS_UID_HOLDER_BUILD_TESTS=OFF \
  -DBUSINESS_UID_HOLDER_BUILD_DRIVER=OFF \
  -DBUSINESS_UID_HOLDER_BUILD_BENCHMARKS=ON \
  -DBUSINESS_UID_HOLDER_FORCE_POLL_FALLBACK=OFF \
  -DBUSINESS_UID_HOLDER_TEST_SDK_LEVEL=ON \
  -Dbenchmark_DIR="$benchmark_dir" > "$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; die "configuring the benchmarks failed"; }
cmake --build "$build" -j "$(nproc)" --target business_uid_holder_benchmark \
  business_uid_holder_benchmark_poll_fallback
cp "$library/.built" "$build.toolchain"
note "built $build/benchmarks/business_uid_holder_benchmark{,_poll_fallback}"
