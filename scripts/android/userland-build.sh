#!/usr/bin/env bash
# Builds the userland of an Android device that the runner meets, for one
# target, linked statically, for testing only:
#   - Android's system shell, mksh R59c: the runner starts /system/bin/sh,
#     which on Android is this shell;
#   - toybox 0.8.9, Android's own tools, with the commands that the runner
#     suites' scripts call (sleep, cat, printf, grep, setsid, readlink, yes,
#     ls, touch, env), and those a shell on a device is used with (chmod,
#     rm, id, mkdir).
#
#   scripts/android/userland-build.sh fetch                    download the sources only
#   scripts/android/userland-build.sh build OUT CC [FLAG]...   fetch if needed, then build
#
# CC and its FLAGs are the target's C compiler, as the test builds name it:
#   x86_64       gcc
#   x86          gcc -m32
#   armeabi-v7a  clang --target=arm-linux-gnueabihf -march=armv7-a -mfpu=vfpv3-d16
#                -mfloat-abi=hard -fuse-ld=lld
#   arm64-v8a    clang --target=aarch64-linux-gnu -fuse-ld=lld
#   bionic       an NDK's clang --target=aarch64-linux-android33 --sysroot=...
# No FLAG may hold white space: mksh's Build.sh passes CC through the shell
# unquoted.  Flags that only the linker reads (-fuse-ld=, -Wl,, -L) are given
# to the link alone, since clang warns about them on every compile.
#
# OUT gets mksh, toybox, env (toybox's env built alone: toybox chooses its
# command by the name it is started as, and a test starts env as the
# runner's shell, which is started as "sh"), toybox-commands (the commands
# toybox was built with, one a line) and mksh-build.log.  The sources are the
# orig tarballs of Debian 12's source packages mksh, which is R59c itself,
# and toybox, cached in build/userland/cache; Debian's patches are not
# applied (those of mksh move it to a later snapshot).
#
# mksh is built with its own Build.sh, configured as Android configures its
# system shell: TARGET_OS=Android, no persistent history, UTF-8 assumed,
# /system/bin/sh as the shell for scripts without a #! line,
# /data/local/tmp for here-documents and ${ ...;} (or TMPDIR, where it is
# set) and /system/etc/mkshrc for interactive shells.  A compiler warning
# while compiling the shell fails the build (the probes of Build.sh, which
# try what may fail, warn on purpose).  Against static glibc the link warns
# once, that getpwnam needs glibc's shared NSS modules at run time: mksh
# calls it only to expand ~NAME, which neither the runner nor its tests
# write, and in a device root without those modules ~NAME stays as it is.
# That one warning is let through, named; any other fails the build.
# toybox is built with its own make, from "allnoconfig" and those commands;
# its id, ls -l and friends meet the same static NSS, and answer from the
# device root's /etc/passwd and /etc/group, or with numbers.
#
# Built for bionic (an NDK), toybox's <android/log.h> stand-in is given only
# where the compiler has no such header, and, as an NDK build
# (__ANDROID_NDK__), toybox writes no Android log.  TOYBOX_ON_ANDROID stays
# off in every build: with it, toybox sets SIGPIPE back to its default as
# it starts (for releases before 8.0), and grep would then not report the
# signal state it inherited, which the runner's signal-state tests read
# through it.
#
# A build records a digest of its inputs (the tarballs, this script, the
# compiler command and CC --version) in OUT and is used again while they
# stay the same; two callers at once for one OUT build it once.  The
# programs must be static and of the compiler's machine; where this machine
# can run them (natively, or under the qemu-user emulator of their ELF
# machine) $KSH_VERSION and toybox's commands are checked.  One line per
# build, with its time, goes to standard error.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prog=userland-build
ksh_version='@(#)MIRBSD KSH R59 2020/10/31'
toybox_commands=(sleep cat printf grep setsid readlink yes ls touch env chmod rm id mkdir)

usage() {
  echo "usage: $0 fetch | build OUT CC [FLAG]..." >&2
  exit 2
}
die() {
  echo "$prog: $*" >&2
  exit 1
}

mode=${1:-}
case "$mode" in
  fetch) [ $# -eq 1 ] || usage ;;
  build) [ $# -ge 3 ] || usage ;;
  *) usage ;;
esac
shift

cache=$root/build/userland/cache
mkdir -p "$cache"
# Sources for two builds at once are fetched once.
exec {cache_lock}> "$cache/.lock"
flock "$cache_lock"
source "$root/scripts/android/debian-source.sh"
mksh_tarball=$(debian_orig_tarball mksh 59c "$cache") || die "no sources of mksh 59c"
toybox_tarball=$(debian_orig_tarball toybox 0.8.9+dfsg "$cache") ||
  die "no sources of toybox 0.8.9"
exec {cache_lock}>&-
[ "$mode" = build ] || exit 0

out_arg=$1
shift
cc=$1
shift
compile_flags=()
link_flags=()
for flag in "$cc" "$@"; do
  [[ "$flag" != *[[:space:]]* ]] || die "white space in '$flag': Build.sh cannot pass it"
done
for flag in "$@"; do
  case "$flag" in
    -fuse-ld=*|-Wl,*|-L*) link_flags+=("$flag") ;;
    *) compile_flags+=("$flag") ;;
  esac
done
command -v "$cc" >/dev/null || die "no compiler $cc"
compiler="$cc${*:+ $*}"
mkdir -p "$out_arg"
out=$(cd "$out_arg" && pwd)
# Two callers at once make OUT once: the second waits here for the first,
# then finds its work done.
exec {lock}> "$out/.lock"
flock "$lock"

version=$("$cc" --version 2>&1) || die "$cc --version failed"
digest=$( { sha256sum "$0" "$mksh_tarball" "$toybox_tarball" | cut -d' ' -f1
            printf '%q ' "$cc" "$@"; echo
            echo "$version"; } | sha256sum | cut -d' ' -f1)
if [ -f "$out/.userland-build" ] && [ "$(cat "$out/.userland-build")" = "complete $digest" ]; then
  echo "$prog: $out: up to date ($compiler)" >&2
  exit 0
fi

started=$SECONDS
new=$out/.new
rm -rf "$new"
mkdir -p "$new"
rm -f "$out/.userland-build"

# What the compiler makes: its ELF machine, and whether its C library is
# bionic.
probe=$new/probe
mkdir -p "$probe"
printf '#include <stdio.h>\nint probe(void) { return 0; }\n' > "$probe/probe.c"
"$cc" "${compile_flags[@]}" -c -o "$probe/probe.o" "$probe/probe.c" > "$probe/log" 2>&1 ||
  { cat "$probe/log" >&2; die "$cc ${compile_flags[*]} cannot compile C"; }
machine=$(readelf -hW "$probe/probe.o" | sed -n 's/^ *Machine: *//p')
[ -n "$machine" ] || die "no ELF machine in what $cc makes"
bionic=no
printf '#include <stdio.h>\n#ifndef __BIONIC__\n#error not bionic\n#endif\n' > "$probe/bionic.c"
"$cc" "${compile_flags[@]}" -E -o /dev/null "$probe/bionic.c" 2>/dev/null && bionic=yes
log_header=no
printf '#include <android/log.h>\n' > "$probe/log.c"
"$cc" "${compile_flags[@]}" -E -o /dev/null "$probe/log.c" 2>/dev/null && log_header=yes

# run_here PROGRAM [ARGUMENT]...: runs a program of the compiler's machine
# where this one can: natively, or under the qemu-user emulator of that ELF
# machine.  Returns 125 where it cannot.  An x86-64 kernel may run i386
# programs itself (IA32 emulation) or refuse them (exec fails, 126).
host_machine=$(readelf -hW "$(readlink -f /proc/$$/exe)" | sed -n 's/^ *Machine: *//p')
emulator=
case "$machine" in
  "Intel 80386") emulator=qemu-i386-static ;;
  ARM) emulator=qemu-arm-static ;;
  AArch64) emulator=qemu-aarch64-static ;;
esac
run_here() {
  local status=0
  if [ "$machine" = "$host_machine" ] ||
     { [ "$machine" = "Intel 80386" ] && [ "$host_machine" = "Advanced Micro Devices X86-64" ]; }; then
    "$@" || status=$?
    [ "$status" -eq 126 ] && [ "$machine" != "$host_machine" ] || return "$status"
  fi
  [ -n "$emulator" ] && command -v "$emulator" >/dev/null || return 125
  "$emulator" "$@"
}

# check_program PATH: static, and of the compiler's machine (a build that
# fell back to another compiler makes a program for another machine).
check_program() {
  local seen
  seen=$(readelf -hW "$1" | sed -n 's/^ *Machine: *//p')
  [ "$seen" = "$machine" ] || { echo "$prog: $1 is for '$seen', not '$machine'"; return 1; }
  if readelf -lW "$1" | grep -q INTERP || readelf -dW "$1" | grep -q NEEDED; then
    echo "$prog: $1 is not static"
    return 1
  fi
}

build_mksh() {
  mkdir -p "$new/mksh-src" "$new/mksh-build" "$new/path"
  tar -xzf "$mksh_tarball" -C "$new/mksh-src" --strip-components=1
  # Build.sh runs ed(1), where there is one, only to choose which of mksh's
  # own tests expect an old ed; that suite is not run here.  A stand-in that
  # is not found keeps the build the same on machines with and without ed.
  printf '#!/bin/sh\nexit 127\n' > "$new/path/ed"
  chmod +x "$new/path/ed"
  # Build.sh passes CC through the shell unquoted, so the flags ride along.
  (cd "$new/mksh-build" && PATH=$new/path:$PATH &&
   CC="$cc ${compile_flags[*]}" LDFLAGS="${link_flags[*]}" \
   CFLAGS=-O2 LDSTATIC=-static TARGET_OS=Android HAVE_PERSISTENT_HISTORY=0 \
   CPPFLAGS='-DMKSH_ASSUME_UTF8 -DMKSH_DEFAULT_EXECSHELL=\"/system/bin/sh\" -DMKSH_DEFAULT_TMPDIR=\"/data/local/tmp\" -DMKSHRC_PATH=\"/system/etc/mkshrc\"' \
   sh ../mksh-src/Build.sh -r) > "$new/mksh-build.log" 2>&1 ||
    { tail -n 40 "$new/mksh-build.log"; echo "$prog: mksh's Build.sh failed"; return 1; }
  [ -x "$new/mksh-build/mksh" ] || { echo "$prog: Build.sh made no mksh"; return 1; }
  # Lines that start with "]" are the output of Build.sh's probes, which
  # try what fails on purpose; a warning elsewhere is the shell's own, but
  # for static glibc's word on getpwnam (see the top of this file).
  if grep -n 'warning' "$new/mksh-build.log" | grep -v '^[0-9]*:\]' |
     grep -v "warning: Using 'getpwnam' in statically linked applications requires at runtime the shared libraries from the glibc version used for linking$"; then
    echo "$prog: mksh's build warned (see $new/mksh-build.log)"
    return 1
  fi
  check_program "$new/mksh-build/mksh"
}

build_toybox() {
  local flags=("${compile_flags[@]}")
  mkdir -p "$new/toybox-src" "$new/include/android"
  tar -xJf "$toybox_tarball" -C "$new/toybox-src" --strip-components=1
  printf 'CONFIG_%s=y\n' "${toybox_commands[@]^^}" > "$new/toybox.config"
  if [ "$bionic" = yes ]; then
    flags+=(-D__ANDROID_NDK__)
    # toybox includes <android/log.h> on bionic only for the priorities.
    if [ "$log_header" = no ]; then
      flags+=("-I$new/include")
      cat > "$new/include/android/log.h" <<'HEADER'
#pragma once
typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0, ANDROID_LOG_DEFAULT, ANDROID_LOG_VERBOSE, ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO, ANDROID_LOG_WARN, ANDROID_LOG_ERROR, ANDROID_LOG_FATAL, ANDROID_LOG_SILENT,
} android_LogPriority;
HEADER
    fi
  fi
  # TOYBOX_ON_ANDROID is probed from __ANDROID__: both configurations are
  # written with it off rather than probed (env's, for "make env", would
  # probe it in).  env's configuration is toybox's with only env: a program
  # that runs its command whatever its own name.  (toybox's build probes for
  # optional libraries, libcrypto and libz among them, by linking a program
  # with each; the commands built use none, and its --as-needed drops them.)
  (cd "$new/toybox-src" &&
   make allnoconfig KCONFIG_ALLCONFIG="$new/toybox.config" &&
   sed -i 's/^CONFIG_TOYBOX_ON_ANDROID=y$/# CONFIG_TOYBOX_ON_ANDROID is not set/' .config &&
   sed -e 's/^CONFIG_TOYBOX=y$/# CONFIG_TOYBOX is not set/' \
     -e '/^CONFIG_TOYBOX_\|^CONFIG_ENV=/!s/^CONFIG_\([A-Z0-9_]*\)=y$/# CONFIG_\1 is not set/' \
     .config > .envconfig &&
   export CC="$cc" HOSTCC=cc CPUS=2 CFLAGS="${flags[*]} -O2" \
     LDFLAGS="${compile_flags[*]} ${link_flags[*]} --static" &&
   OUTNAME=toybox scripts/make.sh &&
   KCONFIG_CONFIG=.envconfig OUTNAME=env scripts/make.sh) > "$new/toybox-build.log" 2>&1 ||
    { tail -n 40 "$new/toybox-build.log"; echo "$prog: toybox's build failed"; return 1; }
  ! grep -q '^CONFIG_TOYBOX_ON_ANDROID=y' "$new/toybox-src/.config" "$new/toybox-src/.envconfig" ||
    { echo "$prog: toybox was configured with TOYBOX_ON_ANDROID"; return 1; }
  local program
  for program in toybox env; do
    [ -x "$new/toybox-src/$program" ] || { echo "$prog: no $program was built"; return 1; }
    check_program "$new/toybox-src/$program" || return 1
  done
}

# mksh's Build.sh compiles one file at a time: toybox builds beside it.
build_mksh > "$new/mksh.out" 2>&1 &
mksh_job=$!
toybox_status=0
build_toybox > "$new/toybox.out" 2>&1 || toybox_status=$?
mksh_status=0
wait "$mksh_job" || mksh_status=$?
cat "$new/mksh.out" "$new/toybox.out" >&2
[ "$mksh_status" -eq 0 ] && [ "$toybox_status" -eq 0 ] || die "the userland did not build ($compiler)"

# What this machine can check by running them.
ksh_seen='(not run here)'
seen=$(run_here "$new/mksh-build/mksh" -c 'echo "$KSH_VERSION"' 2>&1) && status=0 || status=$?
if [ "$status" -ne 125 ]; then
  [ "$status" -eq 0 ] && [ "$seen" = "$ksh_version" ] ||
    die "KSH_VERSION is '$seen' (status $status), not '$ksh_version'"
  ksh_seen=$seen
fi
toybox_seen='(not run here)'
listed=$(run_here "$new/toybox-src/toybox" 2>&1) && status=0 || status=$?
if [ "$status" -ne 125 ]; then
  [ "$status" -eq 0 ] || die "toybox failed (status $status): $listed"
  for command in "${toybox_commands[@]}"; do
    [[ " $(echo $listed) " == *" $command "* ]] || die "toybox has no $command: $listed"
  done
  # Without a command: an emulator could not start one of its machine's
  # programs from inside.
  env_seen=$(run_here "$new/toybox-src/env" -i CHECK=env 2>&1) ||
    die "the standalone env failed: $env_seen"
  [ "$env_seen" = CHECK=env ] || die "the standalone env printed '$env_seen', not CHECK=env"
  toybox_seen=checked
fi

cp "$new/mksh-build/mksh" "$new/toybox-src/toybox" "$new/toybox-src/env" "$new/mksh-build.log" \
  "$out/"
printf '%s\n' "${toybox_commands[@]}" > "$out/toybox-commands"
echo "complete $digest" > "$out/.userland-build"
rm -rf "$new"
echo "$prog: $out: built in $((SECONDS - started)) s for $machine ($compiler):" \
  "KSH_VERSION $ksh_seen; toybox ${toybox_commands[*]} $toybox_seen" >&2
