#!/usr/bin/env bash
# Installs, from Debian 12's packages, what the builds and tests need.
# Idempotent: packages already present are not fetched again.  Without root
# it only reports what is missing.
#
#   scripts/install-deps.sh [core|all]
#     core  compilers, CMake, GoogleTest and the shells (enough for the host build)
#     all   also 32-bit i386 and ARM toolchains, qemu, valgrind and benchmarks
set -euo pipefail
set_name=${1:-all}

core=(g++ clang cmake make libgtest-dev googletest dash mksh busybox procps)
all=("${core[@]}" g++-multilib lld qemu-user-static qemu-system-arm cpio
     binfmt-support valgrind libbenchmark-dev python3 stress-ng
     libc6-dev:armhf libstdc++-12-dev:armhf libgcc-12-dev:armhf)

case "$set_name" in
  core) wanted=("${core[@]}") ;;
  all) wanted=("${all[@]}") ;;
  *) echo "usage: $0 [core|all]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if printf '%s\n' "${missing[@]}" | grep -q ':armhf$' &&
   ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
