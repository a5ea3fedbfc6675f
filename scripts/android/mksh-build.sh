#!/usr/bin/env bash
# Builds Android's system shell, mksh R59c, for the four ABIs, linked
# statically against real bionic with the toolchain of
# scripts/android/bionic-toolchain.sh, for testing only: the runner starts
# /system/bin/sh, which on Android is this shell.
#
#   scripts/android/mksh-build.sh fetch [OUT]   download the source only
#   scripts/android/mksh-build.sh [build] [OUT] fetch if needed, then build
#   MKSH_ABIS="x86_64 x86"                      only these ABIs
#
# OUT (default build/bionic/mksh) gets ABI/mksh for each ABI.  The source
# is the orig tarball of Debian 12's source package mksh, which is R59c
# itself; Debian's patches, which move it to a later snapshot, are not
# applied.  It is built with mksh's own Build.sh, configured as Android
# configures its system shell: TARGET_OS=Android, no persistent history,
# UTF-8 assumed, /system/bin/sh as the shell for scripts without a #! line,
# /data/local/tmp for here-documents and ${ ...;} (or TMPDIR, where it is
# set) and /system/etc/mkshrc for interactive shells.  Compiled at API 33,
# the level of the kit's libc.a, as a platform program is built against its
# own bionic.  A warning while compiling the shell fails the build (the
# probes of Build.sh, which try what may fail, warn on purpose).
#
# Each ABI's build records a digest of its inputs (the tarball, the
# toolchain, this script) and is used again while they stay the same.  The
# toolchain is taken from BIONIC_TOOLCHAIN (default build/bionic/toolchain);
# without the kits beside the checkout the script says so and exits 3, as
# the toolchain script does.  Where this machine can run an ABI's program
# (natively, or under qemu-user for the ARM ABIs), the build's
# $KSH_VERSION is checked.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prog=mksh-build
bionic_kit=${ANDROID_BIONIC_KIT_SOURCE:-$root/../shared/android-bionic-kit}
package=mksh
version=59c
ksh_version='@(#)MIRBSD KSH R59 2020/10/31'
api=33

mode=build
case "${1:-}" in
  fetch|build) mode=$1; shift ;;
esac
[ $# -le 1 ] || { echo "usage: $0 [fetch|build] [OUT]" >&2; exit 2; }
out_arg=${1:-$root/build/bionic/mksh}
mkdir -p "$out_arg"
out=$(cd "$out_arg" && pwd)
cache=$root/build/bionic/cache
mkdir -p "$cache"
toolchain=${BIONIC_TOOLCHAIN:-$root/build/bionic/toolchain}

die() {
  echo "$prog: $*" >&2
  exit 1
}
note() {
  echo "$prog: $*" >&2
}

if [ ! -f "$bionic_kit/SHA256SUMS" ]; then
  echo "$prog: no $bionic_kit/SHA256SUMS: the Android kits are not beside this checkout, nothing to build"
  exit 3
fi

source "$root/scripts/android/debian-source.sh"
tarball=$(debian_orig_tarball "$package" "$version" "$cache") ||
  die "no sources of $package $version"
[ "$mode" = build ] || exit 0

[ -f "$toolchain/.bionic-toolchain" ] && grep -q '^complete ' "$toolchain/.bionic-toolchain" ||
  die "no toolchain at $toolchain: run scripts/android/bionic-toolchain.sh"
prebuilt=$toolchain/ndk/toolchains/llvm/prebuilt/linux-x86_64
digest=$( { sha256sum "$0" "$tarball" | cut -d' ' -f1
            cat "$toolchain/.bionic-toolchain"; } | sha256sum | cut -d' ' -f1)

declare -A target=([x86_64]=x86_64-linux-android [x86]=i686-linux-android
                   [arm64-v8a]=aarch64-linux-android [armeabi-v7a]=armv7a-linux-androideabi)
declare -A qemu=([arm64-v8a]=qemu-aarch64-static [armeabi-v7a]=qemu-arm-static)
read -r -a abis <<< "${MKSH_ABIS:-x86_64 x86 arm64-v8a armeabi-v7a}"
for abi in "${abis[@]}"; do
  [ -n "${target[$abi]:-}" ] || die "unknown ABI $abi"
done

# The shell's $KSH_VERSION where this machine can run it, else "".
ksh_version_of() {  # ksh_version_of ABI PROGRAM
  local abi=$1 program=$2 runner=()
  if [ -n "${qemu[$abi]:-}" ]; then
    runner=("$(command -v "${qemu[$abi]}")") || return 0
  fi
  "${runner[@]}" "$program" -c 'echo "$KSH_VERSION"' 2>/dev/null || true
}

build_abi() {  # build_abi ABI: OUT/ABI/mksh, built in OUT/ABI.new
  local abi=$1 new=$out/$abi.new started=$SECONDS
  rm -rf "$new"
  mkdir -p "$new/src" "$new/build"
  tar -xzf "$tarball" -C "$new/src" --strip-components=1
  # Build.sh runs ed(1), where there is one, only to choose which of mksh's
  # own tests expect an old ed; that suite is not run here.  A stand-in that
  # is not found keeps the build the same on machines with and without ed.
  mkdir -p "$new/path"
  printf '#!/bin/sh\nexit 127\n' > "$new/path/ed"
  chmod +x "$new/path/ed"
  # Build.sh passes CC through the shell unquoted, so the target rides along.
  (cd "$new/build" && PATH=$new/path:$PATH &&
   CC="$prebuilt/bin/clang --target=${target[$abi]}$api --sysroot=$prebuilt/sysroot" \
   CFLAGS=-O2 LDSTATIC=-static TARGET_OS=Android HAVE_PERSISTENT_HISTORY=0 \
   CPPFLAGS='-DMKSH_ASSUME_UTF8 -DMKSH_DEFAULT_EXECSHELL=\"/system/bin/sh\" -DMKSH_DEFAULT_TMPDIR=\"/data/local/tmp\" -DMKSHRC_PATH=\"/system/etc/mkshrc\"' \
   sh ../src/Build.sh -r) > "$new/build.log" 2>&1 ||
    { tail -n 40 "$new/build.log"; echo "$prog: $abi: Build.sh failed"; return 1; }
  [ -x "$new/build/mksh" ] || { echo "$prog: $abi: Build.sh made no mksh"; return 1; }
  # Lines that start with "]" are the output of Build.sh's probes, which
  # try what fails on purpose; a warning elsewhere is the shell's own.
  if grep -n 'warning:' "$new/build.log" | grep -v '^[0-9]*:\]'; then
    echo "$prog: $abi: the build warned (see $new/build.log)"
    return 1
  fi
  local seen
  seen=$(ksh_version_of "$abi" "$new/build/mksh")
  if { [ -n "$seen" ] || [ "$abi" = x86_64 ]; } && [ "$seen" != "$ksh_version" ]; then
    echo "$prog: $abi: KSH_VERSION is '$seen', not '$ksh_version'"
    return 1
  fi
  rm -rf "$out/$abi"
  mkdir -p "$out/$abi"
  cp "$new/build/mksh" "$out/$abi/mksh"
  cp "$new/build.log" "$out/$abi/build.log"
  echo "complete $digest" > "$out/$abi/.mksh-build"
  rm -rf "$new"
  echo "$prog: $abi: built in $((SECONDS - started)) s: KSH_VERSION ${seen:-(not run here)}"
}

# The ABIs side by side: Build.sh compiles one file at a time.
declare -A job
for abi in "${abis[@]}"; do
  if [ -f "$out/$abi/.mksh-build" ] && [ "$(cat "$out/$abi/.mksh-build")" = "complete $digest" ]; then
    note "$abi: up to date: $out/$abi/mksh"
    continue
  fi
  build_abi "$abi" > "$out/$abi.log" 2>&1 &
  job[$abi]=$!
done
failed=()
for abi in "${!job[@]}"; do
  if wait "${job[$abi]}"; then
    tail -n 1 "$out/$abi.log" >&2
  else
    failed+=("$abi")
    cat "$out/$abi.log" >&2
  fi
  rm -f "$out/$abi.log"
done
[ ${#failed[@]} -eq 0 ] || die "mksh did not build for ${failed[*]}"
