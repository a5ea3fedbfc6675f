#!/usr/bin/env bash
# Installs, from Debian 12's packages, what the builds and tests need.
# Idempotent: packages already present are not fetched again.  Without root
# it only reports what is missing.
#
#   scripts/install-deps.sh [--print] [core|all]
#     core     compilers, CMake, GoogleTest and the shells (enough for the host build)
#     all      also 32-bit i386 and ARM toolchains, qemu, valgrind and benchmarks
#     --print  only print the set's package names, one a line
#
# The steps under scripts/ci/ may use these packages, what they depend on,
# and Debian's essential and required packages, nothing else: the package
# audit of scripts/test-all.sh checks that (scripts/audit/package-audit.sh).
set -euo pipefail
print=no
if [ "${1:-}" = --print ]; then
  print=yes
  shift
fi
set_name=${1:-all}

# libclang-rt-dev: the sanitizer runtimes, which clang only recommends.
# llvm: CMake archives with the llvm-ar beside clang when there is one, with
# GNU ar otherwise; naming it keeps the clang builds the same everywhere.
core=(g++ clang libclang-rt-dev llvm cmake make libgtest-dev googletest dash mksh
      busybox procps)
# netbase: /etc/services, where apt looks up the http port when
# scripts/harness/machine.py downloads a kernel and the guest's userland.  qemu-system-arm holds qemu-system-aarch64 too; qemu-system-x86
# holds qemu-system-i386.  gnuplot-nox: the benchmark figure, SVG only,
# without X11 or Qt.  strace: the harness counts the driver's
# pidfd_open calls (scripts/harness/runner.py).  cpio: the emulated
# machines' initramfs.
# libseccomp-dev: scripts/android/seccomp-app-filter.sh builds Android's app
# seccomp filters with it.  xz-utils: toybox's sources are a .tar.xz
# (scripts/android/userland-build.sh); libssl-dev and zlib1g-dev: toybox's
# build probes for their static libraries, which it links where they are
# (none of the commands built uses them, and --as-needed drops them).
# adb: Debian's adb client, which scripts/ci/28-adb.sh drives android-run.sh
# through; android-libbase-dev, android-libcutils-dev, android-liblog-dev,
# android-libboringssl-dev and libcap-dev: what scripts/android/adbd-build.sh
# builds adbd against (and adbd loads); iproute2: ip, which brings up
# loopback in scripts/android/adb-device.sh's network namespace.
# m4, checkpolicy, secilc and setools (sesearch, seinfo): Android's SELinux
# policy, built and read by scripts/android/sepolicy.py (for the emulated
# machines that enforce it, scripts/harness/selinux.py, and step 29).
all=("${core[@]}" g++-multilib lld qemu-user-static qemu-system-arm
     qemu-system-x86 cpio valgrind libbenchmark-dev python3 gnuplot-nox
     stress-ng netbase xz-utils libssl-dev zlib1g-dev strace libseccomp-dev
     adb android-libbase-dev android-libcutils-dev android-liblog-dev
     android-libboringssl-dev libcap-dev iproute2 m4 checkpolicy secilc setools
     libc6-dev:armhf libstdc++-12-dev:armhf libgcc-12-dev:armhf
     libc6-dev:arm64 libstdc++-12-dev:arm64 libgcc-12-dev:arm64)
# Foreign architectures whose package lists the steps need: armhf and arm64
# for the cross builds' libraries, and all three (i386 too) for the kernels
# and the guests' userland that scripts/harness/machine.py
# downloads.
foreign_architectures=(armhf arm64 i386)

case "$set_name" in
  core) wanted=("${core[@]}") ;;
  all) wanted=("${all[@]}") ;;
  *) echo "usage: $0 [--print] [core|all]" >&2; exit 2 ;;
esac
if [ "$print" = yes ]; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

# The answers are read whole before they are searched: dpkg writes one line
# at a time, and with pipefail a grep -q that stops at the first match
# would fail the pipe whenever dpkg's next write meets the closed pipe.
[ "$set_name" = all ] || foreign_architectures=()
enabled=$(dpkg --print-foreign-architectures)
missing_architectures=()
for architecture in "${foreign_architectures[@]}"; do
  grep -qx "$architecture" <<< "$enabled" || missing_architectures+=("$architecture")
done
missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) || status=
  [[ "$status" == *'install ok installed'* ]] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_architectures[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing (run as root to install): packages: ${missing[*]:-none};" \
    "architectures: ${missing_architectures[*]:-none}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
for architecture in "${missing_architectures[@]}"; do
  dpkg --add-architecture "$architecture"
done
apt-get update -q
[ ${#missing[@]} -eq 0 ] ||
  apt-get install -y -q --no-install-recommends "${missing[@]}"
