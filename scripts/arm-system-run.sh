#!/usr/bin/env bash
# Runs the verification driver, cross-built for ARMv7, as the only program of
# an emulated ARM machine (qemu-system-arm -M virt with Debian's armmp
# kernel).  Unlike qemu-user, this is a real ARM kernel: the driver can become
# a child subreaper, and every system call it makes is the kernel's own.
#
#   scripts/arm-system-run.sh [--production-timeout]
#
# Prints the machine's console (kernel messages included), then exits with
# the driver's exit status; 1 when the machine never reported one (boot
# failure, panic, time-out).  Works from a clean Debian 12 machine as root:
# installs what it needs and downloads the kernel package once.
#
# Environment:
#   ARM_SYSTEM_DIR      work directory (kernel cache, initramfs, transcripts);
#                       default build/arm-system
#   ARM_SYSTEM_TIMEOUT  seconds before the machine is stopped; default 150,
#                       or 300 with --production-timeout
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${ARM_SYSTEM_DIR:-$root/build/arm-system}
mode=normal
extra_args=()
case "${1:-}" in
  "") ;;
  --production-timeout) mode=production; extra_args=(--production-timeout) ;;
  *) echo "usage: $0 [--production-timeout]" >&2; exit 2 ;;
esac
if [ "$mode" = production ]; then
  limit=${ARM_SYSTEM_TIMEOUT:-300}
else
  limit=${ARM_SYSTEM_TIMEOUT:-150}
fi

"$root/scripts/install-deps.sh" all
mkdir -p "$work"

# --- the kernel: Debian's newest armmp image, fetched once and kept -------
kernel=$work/kernel/vmlinuz
if [ ! -s "$kernel" ]; then
  newest() {
    # The real-time flavour shares the suffix; the plain kernel is wanted.
    apt-cache search --names-only '^linux-image-[0-9].*-armmp$' |
      awk '{print $1}' | grep -v -- '-rt-armmp$' | sort -V | tail -n 1
  }
  download=$(mktemp -d "$work/download.XXXXXX")
  # apt drops privileges to _apt for the download when it can.
  chmod 0777 "$download"
  fetch() {
    package=$(newest)
    [ -n "$package" ] || return 1
    echo "arm-system: downloading $package:armhf"
    (cd "$download" && apt-get download -q "$package:armhf")
  }
  # The package lists may be missing, or older than the archive, which no
  # longer holds the kernel they name: then refresh them once and retry.
  if ! fetch; then
    apt-get update -q >/dev/null
    if ! fetch; then
      echo "arm-system: no linux-image-*-armmp package could be downloaded" \
        "(is armhf enabled?)" >&2
      exit 1
    fi
  fi
  mkdir -p "$download/extract"
  dpkg-deb -x "$download"/*.deb "$download/extract"
  mkdir -p "$work/kernel"
  cp "$download"/extract/boot/vmlinuz-* "$kernel.tmp"
  echo "$package" > "$work/kernel/package"
  mv "$kernel.tmp" "$kernel"
  rm -rf "$download"
fi
echo "arm-system: kernel from $(cat "$work/kernel/package" 2>/dev/null || echo unknown)"

# --- the driver and PID 1, both static ARMv7 programs ----------------------
cd "$root"
cmake --preset arm-linux-gnueabihf-driver >/dev/null
cmake --build --preset arm-linux-gnueabihf-driver -j "$(nproc)" >/dev/null
driver=$root/build/arm-linux-gnueabihf-driver/driver/business_uid_holder_process_test

clang --target=arm-linux-gnueabihf -march=armv7-a -mfpu=vfpv3-d16 \
  -mfloat-abi=hard -fuse-ld=lld -static -O2 -Wall -Wextra -Werror \
  -o "$work/init" "$root/scripts/arm-init/init.c"

# --- the initramfs: /init, the driver and the mount points -----------------
stage=$work/initramfs
rm -rf "$stage"
mkdir -p "$stage/dev" "$stage/proc" "$stage/tmp"
cp "$work/init" "$stage/init"
cp "$driver" "$stage/business_uid_holder_process_test"
chmod 0755 "$stage/init" "$stage/business_uid_holder_process_test"
(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --owner=0:0 --quiet) |
  gzip -9 > "$work/initrd.gz"

# --- boot ------------------------------------------------------------------
# Everything after "--" on the kernel command line becomes init's argument
# list, which init hands on to the driver.
transcript=$work/console-$mode.log
command_line="console=ttyAMA0 rdinit=/init quiet -- ${extra_args[*]:-}"
echo "arm-system: booting ($mode mode, stopped after $limit s)"
started=$(date +%s%N)
qemu_status=0
# -nic none: the machine needs no network, and the virtio card that "virt"
# adds by default wants a boot ROM (efi-virtio.rom) from a package that
# qemu-system-arm only recommends.
timeout --kill-after=10 "$limit" \
  qemu-system-arm -M virt -m 512 -nic none -kernel "$kernel" -initrd "$work/initrd.gz" \
    -append "$command_line" -nographic -no-reboot </dev/null |
  tr -d '\r' | tee "$transcript" || qemu_status=$?
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
echo "arm-system: machine ran $((elapsed_ms / 1000)).$(printf '%03d' $((elapsed_ms % 1000))) s"

if [ "$qemu_status" -ne 0 ]; then
  echo "arm-system: qemu-system-arm failed or timed out (status $qemu_status)" >&2
  exit 1
fi
status_line=$(grep -E '^init: driver (exit status|killed by signal|wait status)' "$transcript" | tail -n 1 || true)
case "$status_line" in
  "init: driver exit status "*) exit "${status_line##* }" ;;
  "")
    echo "arm-system: the machine reported no driver status" >&2
    exit 1 ;;
  *) exit 1 ;;
esac
