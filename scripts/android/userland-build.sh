#!/usr/bin/env bash
# Builds the userland of an Android device that the runner meets, for the
# four ABIs, linked statically against real bionic with the toolchain of
# scripts/android/bionic-toolchain.sh, for testing only:
#   - Android's system shell, mksh R59c: the runner starts /system/bin/sh,
#     which on Android is this shell;
#   - toybox 0.8.9, Android's own tools, with the commands that the runner
#     suites' scripts call (sleep, cat, printf, grep, setsid, readlink, yes,
#     ls, touch, env), and those a shell on a device is used with (chmod,
#     rm, id, mkdir): where those suites run as an app on a device would
#     (scripts/emulation/machine-init/plan.sh, the device part), nothing
#     built for another C library runs;
#   - getprop (scripts/android/property-area/getprop.c), which toybox 0.8.9
#     lacks: the C library's answers from the device root's property area.
#
#   scripts/android/userland-build.sh fetch [OUT]   download the sources only
#   scripts/android/userland-build.sh [build] [OUT] fetch if needed, then build
#   USERLAND_ABIS="x86_64 x86"                      only these ABIs
#
# OUT (default build/bionic/userland) gets ABI/mksh, ABI/toybox and
# ABI/getprop for each ABI, and ABI/toybox-commands, the commands toybox was built with, one to a
# line, and ABI/env, env built alone: toybox chooses its command by the
# name it is started as, and a test starts env as the runner's shell, which
# is started as "sh".  The sources are the orig tarballs of Debian 12's source packages
# mksh, which is R59c itself, and toybox; Debian's patches are not applied
# (those of mksh move it to a later snapshot).
#
# mksh is built with its own Build.sh, configured as Android configures its
# system shell: TARGET_OS=Android, no persistent history, UTF-8 assumed,
# /system/bin/sh as the shell for scripts without a #! line,
# /data/local/tmp for here-documents and ${ ...;} (or TMPDIR, where it is
# set) and /system/etc/mkshrc for interactive shells.  A warning while
# compiling the shell fails the build (the probes of Build.sh, which try what
# may fail, warn on purpose).  toybox is built with its own make, from
# "allnoconfig" and those commands; as an NDK build, it writes no Android
# log.  Both are compiled at API 33, the level of the kit's libc.a, as a
# platform program is built against its own bionic.
#
# Each ABI's build records a digest of its inputs (the tarballs, the
# toolchain, this script) and is used again while they stay the same.  The
# toolchain is taken from BIONIC_TOOLCHAIN (default build/bionic/toolchain);
# without the kits beside the checkout the script says so and exits 3, as
# the toolchain script does.  Where this machine can run an ABI's programs
# (natively, or under qemu-user for the ARM ABIs), the build's
# $KSH_VERSION and toybox's commands are checked.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prog=userland-build
bionic_kit=${ANDROID_BIONIC_KIT_SOURCE:-$root/../shared/android-bionic-kit}
ksh_version='@(#)MIRBSD KSH R59 2020/10/31'
api=33

mode=build
case "${1:-}" in
  fetch|build) mode=$1; shift ;;
esac
[ $# -le 1 ] || { echo "usage: $0 [fetch|build] [OUT]" >&2; exit 2; }
out_arg=${1:-$root/build/bionic/userland}
mkdir -p "$out_arg"
out=$(cd "$out_arg" && pwd)
# Two callers at once (steps that run side by side) make OUT once: the
# second waits here for the first, then finds its work done.
exec {lock}> "$out/.lock"
flock "$lock"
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
mksh_tarball=$(debian_orig_tarball mksh 59c "$cache") || die "no sources of mksh 59c"
toybox_tarball=$(debian_orig_tarball toybox 0.8.9+dfsg "$cache") ||
  die "no sources of toybox 0.8.9"
[ "$mode" = build ] || exit 0

[ -f "$toolchain/.bionic-toolchain" ] && grep -q '^complete ' "$toolchain/.bionic-toolchain" ||
  die "no toolchain at $toolchain: run scripts/android/bionic-toolchain.sh"
prebuilt=$toolchain/ndk/toolchains/llvm/prebuilt/linux-x86_64
getprop_source=$root/scripts/android/property-area/getprop.c
digest=$( { sha256sum "$0" "$mksh_tarball" "$toybox_tarball" "$getprop_source" | cut -d' ' -f1
            cat "$toolchain/.bionic-toolchain"; } | sha256sum | cut -d' ' -f1)

# Each ABI's clang target and qemu-user emulator (scripts/runs.tsv).
source "$root/scripts/runs.sh"
read -r -a abis <<< "${USERLAND_ABIS:-$(run_abis bionic)}"
declare -A target qemu
for abi in "${abis[@]}"; do
  target[$abi]=$(run_field "$abi" bionic clang) || die "unknown ABI $abi"
  qemu[$abi]=$(run_field "$abi" bionic qemu_user)
done

# run_here ABI PROGRAM [ARGUMENT]...: runs an ABI's program where this
# machine can (natively, or under qemu-user); returns 125 where it cannot.
run_here() {
  local abi=$1 runner=()
  shift
  if [ -n "${qemu[$abi]:-}" ]; then
    runner=("$(command -v "${qemu[$abi]}")") || return 125
  fi
  "${runner[@]}" "$@"
}

# The commands of toybox's build: those the runner suites' scripts call, and
# those a shell on the device is used with.  env is also built alone, after
# the multi-call program.
toybox_commands=(sleep cat printf grep setsid readlink yes ls touch env chmod rm id mkdir)

build_mksh() {  # build_mksh ABI NEW: NEW/mksh
  local abi=$1 new=$2 seen
  mkdir -p "$new/mksh-src" "$new/mksh-build"
  tar -xzf "$mksh_tarball" -C "$new/mksh-src" --strip-components=1
  # Build.sh runs ed(1), where there is one, only to choose which of mksh's
  # own tests expect an old ed; that suite is not run here.  A stand-in that
  # is not found keeps the build the same on machines with and without ed.
  mkdir -p "$new/path"
  printf '#!/bin/sh\nexit 127\n' > "$new/path/ed"
  chmod +x "$new/path/ed"
  # Build.sh passes CC through the shell unquoted, so the target rides along.
  (cd "$new/mksh-build" && PATH=$new/path:$PATH &&
   CC="$prebuilt/bin/clang --target=${target[$abi]}$api --sysroot=$prebuilt/sysroot" \
   CFLAGS=-O2 LDSTATIC=-static TARGET_OS=Android HAVE_PERSISTENT_HISTORY=0 \
   CPPFLAGS='-DMKSH_ASSUME_UTF8 -DMKSH_DEFAULT_EXECSHELL=\"/system/bin/sh\" -DMKSH_DEFAULT_TMPDIR=\"/data/local/tmp\" -DMKSHRC_PATH=\"/system/etc/mkshrc\"' \
   sh ../mksh-src/Build.sh -r) > "$new/mksh-build.log" 2>&1 ||
    { tail -n 40 "$new/mksh-build.log"; echo "$prog: $abi: mksh's Build.sh failed"; return 1; }
  [ -x "$new/mksh-build/mksh" ] || { echo "$prog: $abi: Build.sh made no mksh"; return 1; }
  # Lines that start with "]" are the output of Build.sh's probes, which
  # try what fails on purpose; a warning elsewhere is the shell's own.
  if grep -n 'warning:' "$new/mksh-build.log" | grep -v '^[0-9]*:\]'; then
    echo "$prog: $abi: mksh's build warned (see $new/mksh-build.log)"
    return 1
  fi
  seen=$(run_here "$abi" "$new/mksh-build/mksh" -c 'echo "$KSH_VERSION"' 2>/dev/null || true)
  if { [ -n "$seen" ] || [ "$abi" = x86_64 ]; } && [ "$seen" != "$ksh_version" ]; then
    echo "$prog: $abi: KSH_VERSION is '$seen', not '$ksh_version'"
    return 1
  fi
  mksh_seen=${seen:-(not run here)}
}

build_toybox() {  # build_toybox ABI NEW: NEW/toybox
  local abi=$1 new=$2 flags command
  mkdir -p "$new/toybox-src" "$new/include/android"
  tar -xJf "$toybox_tarball" -C "$new/toybox-src" --strip-components=1
  printf 'CONFIG_%s=y\n' "${toybox_commands[@]^^}" > "$new/toybox.config"
  # toybox includes <android/log.h> on bionic only for the priorities: an
  # NDK build (__ANDROID_NDK__) writes no log, and the stand-in has no such
  # header.
  cat > "$new/include/android/log.h" <<'HEADER'
#pragma once
typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0, ANDROID_LOG_DEFAULT, ANDROID_LOG_VERBOSE, ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO, ANDROID_LOG_WARN, ANDROID_LOG_ERROR, ANDROID_LOG_FATAL, ANDROID_LOG_SILENT,
} android_LogPriority;
HEADER
  flags="--target=${target[$abi]}$api --sysroot=$prebuilt/sysroot"
  # Built as a program on Android, toybox sets SIGPIPE back to its default
  # as it starts (TOYBOX_ON_ANDROID, for releases before 8.0): then grep
  # would not report the signal state it inherited, which the runner's
  # signal-state tests read through it.  Both configurations leave that out,
  # written here rather than probed: env's, for "make env", would probe it in.
  # env's configuration is toybox's with only env: a program that runs its
  # command whatever its own name.
  (cd "$new/toybox-src" &&
   make allnoconfig KCONFIG_ALLCONFIG="$new/toybox.config" &&
   sed -i 's/^CONFIG_TOYBOX_ON_ANDROID=y$/# CONFIG_TOYBOX_ON_ANDROID is not set/' .config &&
   sed -e 's/^CONFIG_TOYBOX=y$/# CONFIG_TOYBOX is not set/' \
     -e '/^CONFIG_TOYBOX_\|^CONFIG_ENV=/!s/^CONFIG_\([A-Z0-9_]*\)=y$/# CONFIG_\1 is not set/' \
     .config > .envconfig &&
   export CC="$prebuilt/bin/clang" HOSTCC=cc CPUS=1 \
     CFLAGS="$flags -O2 -I$new/include -D__ANDROID_NDK__" LDFLAGS="$flags --static" &&
   OUTNAME=toybox scripts/make.sh &&
   KCONFIG_CONFIG=.envconfig OUTNAME=env scripts/make.sh) > "$new/toybox-build.log" 2>&1 ||
    { tail -n 40 "$new/toybox-build.log"; echo "$prog: $abi: toybox's build failed"; return 1; }
  [ -x "$new/toybox-src/toybox" ] || { echo "$prog: $abi: no toybox was built"; return 1; }
  [ -x "$new/toybox-src/env" ] || { echo "$prog: $abi: no standalone env was built"; return 1; }
  # Both for the ABI, static: a build that fell back to the host's compiler
  # would make a program for this machine.
  local program
  for program in toybox env; do
    if ! readelf -lW "$new/toybox-src/$program" | grep -q INTERP &&
       [ "$(readelf -hW "$new/toybox-src/$program" | grep Machine:)" = \
         "$(readelf -hW "$new/mksh-build/mksh" | grep Machine:)" ]; then
      continue
    fi
    echo "$prog: $abi: toybox's $program is not a static program for the ABI"
    return 1
  done
  # Every command asked for is in it, where this machine can ask.
  local listed
  if listed=$(run_here "$abi" "$new/toybox-src/toybox" 2>/dev/null); then
    for command in "${toybox_commands[@]}"; do
      [[ " $(echo $listed) " == *" $command "* ]] ||
        { echo "$prog: $abi: toybox has no $command: $listed"; return 1; }
    done
  fi
}

build_getprop() {  # build_getprop ABI NEW: NEW/getprop
  "$prebuilt/bin/clang" --target="${target[$1]}$api" --sysroot="$prebuilt/sysroot" -O2 -static \
    -Wall -Wextra -Werror -o "$2/getprop" "$getprop_source" ||
    { echo "$prog: $1: getprop did not build"; return 1; }
}

build_abi() {  # build_abi ABI: OUT/ABI/{mksh,toybox,getprop}, built in OUT/ABI.new
  local abi=$1 new=$out/$abi.new started=$SECONDS mksh_seen
  rm -rf "$new"
  mkdir -p "$new"
  build_mksh "$abi" "$new" || return 1
  build_toybox "$abi" "$new" || return 1
  build_getprop "$abi" "$new" || return 1
  rm -rf "$out/$abi"
  mkdir -p "$out/$abi"
  cp "$new/mksh-build/mksh" "$new/toybox-src/toybox" "$new/toybox-src/env" "$new/getprop" \
    "$new/mksh-build.log" "$out/$abi/"
  printf '%s\n' "${toybox_commands[@]}" > "$out/$abi/toybox-commands"
  echo "complete $digest" > "$out/$abi/.userland-build"
  rm -rf "$new"
  echo "$prog: $abi: built in $((SECONDS - started)) s: KSH_VERSION $mksh_seen; toybox ${toybox_commands[*]}"
}

# The ABIs side by side: Build.sh compiles one file at a time, and so does
# toybox's make with CPUS=1.
declare -A job
for abi in "${abis[@]}"; do
  if [ -f "$out/$abi/.userland-build" ] && [ "$(cat "$out/$abi/.userland-build")" = "complete $digest" ]; then
    note "$abi: up to date: $out/$abi"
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
[ ${#failed[@]} -eq 0 ] || die "the userland did not build for ${failed[*]}"
