#!/usr/bin/env bash
# Boots an emulated machine of another architecture, with Debian's kernel for
# it, and runs the verification driver or the tests there.  Unlike qemu-user,
# the kernel is a real one of that architecture: the driver can become a
# child subreaper, every system call is the kernel's own, and programs that
# start children from several threads at once run as they would on a device.
#
#   scripts/emulation/emulated-machine.sh ARCH driver [--production-timeout]
#   scripts/emulation/emulated-machine.sh ARCH tests
#   scripts/emulation/emulated-machine.sh ARCH steps [normal] [production] [tests] [filters] [device] [again]
#   scripts/emulation/emulated-machine.sh ARCH fetch
#
# ARCH is armv7 (qemu-system-arm -M virt, Debian's armmp kernel), aarch64
# (qemu-system-aarch64 -M virt, Debian's arm64 kernel) or i386
# (qemu-system-i386 -M pc -cpu Nehalem, Debian's 686 kernel).  The programs
# come from the architecture's CMake preset: arm-linux-gnueabihf,
# aarch64-linux-gnu or i386, all linked statically; or from another static
# build of the architecture that EMULATED_MACHINE_BUILD names (the bionic
# builds, for one).  "tests" runs the tests of that build with the label "kernel" or
# "native" (EMULATED_MACHINE_LABELS chooses others), as ctest would start
# them: the runner's contract through every shell, the terminal stops, the
# signal flood, the threads that fork while calls run, and the concurrent
# callers.  Left out:
# the stress run (label "stress" only), for time, since its 2000 calls would take
# many minutes on an emulated processor; and the rest of the suite, which is
# single-threaded and runs under qemu-user
# (scripts/emulation/qemu-user-tests.sh).
# The driver's own tests start it as a child and check its lines, which the
# driver mode here checks directly.  "steps" runs the driver's normal pass,
# its production mode, the tests and the normal pass under app seccomp
# filters (EMULATED_MACHINE_FILTERS) that are named, in one boot: the
# production mode in the background of the others (its console lines come
# after theirs), each part's lines between "machine: part NAME" and
# "machine: end of part NAME".  "device" runs test programs as an app on a
# device would run them (EMULATED_MACHINE_DEVICE_*, below): in a root of
# Android's shape, where Android's mksh is /system/bin/sh and toybox
# provides the tools, nothing but programs built for bionic, under app
# seccomp filters.  "again" runs the driver's normal pass and a second list
# of tests once more, last, with the settings of EMULATED_MACHINE_AGAIN_ENV
# over those of EMULATED_MACHINE_ENV (a second SDK level, for one), so that
# one boot serves both.  "fetch" only downloads the kernel and the
# userland (scripts/test-all.sh does that before its package audit starts).
#
# The machine's only userland is an initramfs: a small static init
# (scripts/emulation/machine-init/init.c) that runs the plan
# (scripts/emulation/machine-init/plan.sh) under Debian's static busybox,
# which also provides the tools the tests' scripts call; dash, as /bin/sh,
# and mksh with the C library they need; and the programs under test, at the
# same paths as in the build tree.
#
# Prints the machine's console (kernel messages start with "["), keeps it in
# WORK/console-MODE.log (WORK/RUN/console-MODE.log for a run named
# EMULATED_MACHINE_RUN), and exits with the plan's status: the driver's, or 0
# when every test passed; 1 when the machine reported none (boot failure,
# panic, time-out).  Works from a clean Debian 12 machine as root: installs
# what it needs, and downloads the kernel and the userland packages once.
#
# Environment:
#   EMULATED_MACHINE_DIR      work directory; default build/emulated/ARCH.
#                             The downloaded packages are kept there for
#                             every run of the architecture.
#   EMULATED_MACHINE_BUILD    the build directory whose driver and tests are
#                             packed, already built; default build/PRESET,
#                             which is configured and built first
#   EMULATED_MACHINE_ENV      NAME=VALUE words, separated by white space, that
#                             the plan sets for the driver and every test
#                             (e.g. BUSINESS_UID_HOLDER_TEST_SDK_LEVEL=33)
#   EMULATED_MACHINE_RUN      a name for the run: the console logs, the
#                             initramfs and the test list go in WORK/RUN
#                             instead of WORK, beside other runs' own
#   EMULATED_MACHINE_LABELS   the ctest label expression (-L) that chooses the
#                             tests; default 'kernel|native'
#   EMULATED_MACHINE_EXCLUDE_LABELS  a ctest label expression (-LE) that
#                             leaves tests out of those; default none
#   EMULATED_MACHINE_TIMEOUT  seconds before the machine is stopped; default
#                             300 for the driver, 420 with
#                             --production-timeout, 1800 for the tests, each
#                             times the rounds
#   EMULATED_MACHINE_ROUNDS   how many times the plan runs the driver or the
#                             tests in one boot; default 1
#   EMULATED_MACHINE_TESTS    a ctest regular expression (-R) that narrows the
#                             tests further
#   EMULATED_MACHINE_EXCLUDE_TESTS  a ctest regular expression (-E) of
#                             tests left out of those
#   EMULATED_MACHINE_FILTERS  for the filters step: LABEL:SDK:FILE.bpf:EXPECT
#                             words, separated by white space.  Each runs the
#                             driver's normal pass under that app seccomp
#                             filter (the build's
#                             tests/business_uid_holder_app_filter_exec
#                             installs it) at that SDK level; EXPECT is pass,
#                             or sigsys for a control that the filter must
#                             kill
#   EMULATED_MACHINE_DEVICE_USERLAND  for the device step: the directory
#                             that holds the ABI's Android mksh and toybox
#                             (scripts/android/userland-build.sh's OUT/ABI)
#   EMULATED_MACHINE_DEVICE_PROGRAMS  the static test programs that the
#                             device step runs, separated by white space
#   EMULATED_MACHINE_DEVICE_RUNS      LABEL:SDK:FILE.bpf[+FILE.bpf]... words:
#                             each runs every program at that SDK level, which
#                             the root's property area holds, under the
#                             filters named, one installed over the other (a
#                             call passes only where each allows it)
#   EMULATED_MACHINE_AGAIN_ENV     for the again step: NAME=VALUE words set
#                             for its normal pass and its tests
#   EMULATED_MACHINE_AGAIN_LABELS  for the again step: the ctest label
#                             expression (-L) of its tests
#   EMULATED_MACHINE_AGAIN_TESTS   for the again step: a ctest regular
#                             expression (-R) that narrows them, or empty
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

usage() {
  echo "usage: $0 armv7|aarch64|i386 driver [--production-timeout] | tests |" \
    "steps [normal] [production] [tests] [filters] [device] [again] | fetch" >&2
  exit 2
}
[ $# -ge 2 ] || usage
arch=$1
mode=$2
shift 2
# Whether the tests are packed: for the tests, alone or among the steps;
# and the app filters, for the filters step.
with_tests=no
case " $mode $* " in *" tests "*) with_tests=yes ;; esac
with_filters=no
[ "$mode" != steps ] || case " $* " in *" filters "*) with_filters=yes ;; esac
with_device=no
[ "$mode" != steps ] || case " $* " in *" device "*) with_device=yes ;; esac
with_again=no
[ "$mode" != steps ] || case " $* " in *" again "*) with_again=yes ;; esac
case "$mode" in
  driver)
    case "${1:-}" in
      "") label=normal; limit=300 ;;
      --production-timeout) label=production; limit=420 ;;
      *) usage ;;
    esac
    ;;
  tests) [ $# -eq 0 ] || usage; label=tests; limit=1800 ;;
  steps)
    # The parts in one boot: the production mode in the background of the
    # others, so that its minute adds nothing to theirs.
    [ $# -gt 0 ] || usage
    label=steps limit=0
    for part in "$@"; do
      case "$part" in
        normal) limit=$((limit + 300)) ;;
        production) [ "$limit" -ge 420 ] || limit=420 ;;
        tests) limit=$((limit + 1800)) ;;
        filters) limit=$((limit + 600)) ;;
        device) limit=$((limit + 1800)) ;;
        again) limit=$((limit + 900)) ;;
        *) usage ;;
      esac
    done
    ;;
  fetch) [ $# -eq 0 ] || usage; label=fetch; limit=0 ;;
  *) usage ;;
esac
source "$root/scripts/emulation/run-settings.sh"
labels=${EMULATED_MACHINE_LABELS:-kernel|native}
rounds=${EMULATED_MACHINE_ROUNDS:-1}
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || usage
limit=${EMULATED_MACHINE_TIMEOUT:-$((limit * rounds))}

case "$arch" in
  armv7)
    deb_arch=armhf flavour=armmp preset=arm-linux-gnueabihf console=ttyAMA0
    machine=(qemu-system-arm -M virt)
    init_cc=(clang --target=arm-linux-gnueabihf -march=armv7-a -mfpu=vfpv3-d16
             -mfloat-abi=hard -fuse-ld=lld)
    ;;
  aarch64)
    deb_arch=arm64 flavour=arm64 preset=aarch64-linux-gnu console=ttyAMA0
    machine=(qemu-system-aarch64 -M virt -cpu cortex-a53)
    init_cc=(clang --target=aarch64-linux-gnu -fuse-ld=lld)
    ;;
  i386)
    deb_arch=i386 flavour=686 preset=i386 console=ttyS0
    # The emulator's own translation, as for the other architectures: a
    # nested KVM, where one is offered, cannot be relied on.  bionic's x86
    # C library uses SSE4.1 (its ceilf, for one), which qemu's default
    # 32-bit processor lacks; a Nehalem has it, with SSE4.2 and POPCNT.  Its
    # 64-bit features are not asked for: this emulator has none.
    machine=(qemu-system-i386 -M pc -accel tcg -cpu Nehalem,-lm,-syscall)
    init_cc=(gcc -m32)
    ;;
  *) usage ;;
esac

work=${EMULATED_MACHINE_DIR:-$root/build/emulated/$arch}
# What this run makes: the packages stay in the work directory itself.
run_dir=$work${run_name:+/$run_name}
"$root/scripts/install-deps.sh" all
mkdir -p "$work" "$run_dir"

# --- packages: the kernel and the guest's userland, fetched once ----------
# newest_kernel prints the name of Debian's newest kernel image of the
# flavour; the real-time and cloud flavours share the suffix and are not
# wanted.
newest_kernel() {
  apt-cache search --names-only "^linux-image-[0-9].*-$flavour\$" |
    awk '{print $1}' | grep -v -e '-rt-' -e '-cloud-' | sort -V | tail -n 1
}

# fetch DIRECTORY PACKAGE... downloads the packages of the guest's
# architecture into DIRECTORY.  The package lists may be missing, or older
# than the archive, which then no longer holds what they name: they are
# refreshed once and the download is tried again.
fetch() {
  local directory=$1
  shift
  mkdir -p "$directory"
  # apt drops privileges to _apt for the download when it can.
  chmod 0777 "$directory"
  local names=()
  local package
  for package in "$@"; do names+=("$package:$deb_arch"); done
  (cd "$directory" && apt-get download -q "${names[@]}")
}

# The kernel package is unpacked apart from the userland's, whose lib/ goes
# into the initramfs whole: the kernel's modules are not wanted there.
kernel_tree=$work/packages/kernel
unpacked=$work/packages/userland
if [ ! -s "$work/packages/ready" ]; then
  rm -rf "$work/packages"
  download=$work/packages/debs
  kernel_package=$(newest_kernel)
  userland=(busybox-static dash mksh coreutils libc6)
  if [ -z "$kernel_package" ] || ! fetch "$download" "$kernel_package" "${userland[@]}"; then
    apt-get update -q >/dev/null
    kernel_package=$(newest_kernel)
    rm -rf "$download"
    if [ -z "$kernel_package" ] ||
       ! fetch "$download" "$kernel_package" "${userland[@]}"; then
      echo "emulated-machine: the $deb_arch kernel and userland could not be" \
        "downloaded (is the $deb_arch architecture enabled?)" >&2
      exit 1
    fi
  fi
  mkdir -p "$kernel_tree" "$unpacked"
  dpkg-deb -x "$download/${kernel_package}_"*.deb "$kernel_tree"
  rm "$download/${kernel_package}_"*.deb
  for deb in "$download"/*.deb; do dpkg-deb -x "$deb" "$unpacked"; done
  rm -rf "$download"
  echo "$kernel_package" > "$work/packages/ready"
fi
kernel=$(ls "$kernel_tree"/boot/vmlinuz-* | head -n 1)
echo "emulated-machine: $arch, kernel from $(cat "$work/packages/ready")"
[ "$mode" != fetch ] || exit 0

# --- the programs under test and PID 1 -------------------------------------
cd "$root"
if [ -n "$run_build" ]; then
  build=$run_build
else
  build=$root/build/$preset
  source "$root/scripts/emulation/binfmt.sh"
  if [ "$arch" = i386 ]; then
    # The build runs the i386 test programs to list their tests.
    I386_EMULATED=0 i386_native || binfmt_register_arch i386
  fi
  cmake --preset "$preset" >/dev/null
  if [ "$with_tests" = yes ]; then
    cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
  else
    cmake --build --preset "$preset" -j "$(nproc)" \
      --target business_uid_holder_process_test >/dev/null
  fi
fi
driver=$build/driver/business_uid_holder_process_test
if [ ! -x "$driver" ]; then
  echo "emulated-machine: no driver at $driver" >&2
  exit 1
fi
"${init_cc[@]}" -static -O2 -Wall -Wextra -Werror \
  -o "$run_dir/init" "$root/scripts/emulation/machine-init/init.c"

# --- the initramfs -----------------------------------------------------------
stage=$run_dir/initramfs
rm -rf "$stage"
mkdir -p "$stage/dev" "$stage/proc" "$stage/tmp" "$stage/bin" "$stage/machine"
# The machine's /tmp is the archive's own: nothing is mounted over it.
chmod 1777 "$stage/tmp"
cp "$run_dir/init" "$stage/init"
cp "$root/scripts/emulation/machine-init/plan.sh" "$stage/plan.sh"
cp "$unpacked/bin/busybox" "$unpacked/bin/dash" "$unpacked/bin/mksh" "$stage/bin/"
ln -s dash "$stage/bin/sh"
# A test runs env as the runner's shell, which starts it with argument 0
# "sh": busybox would take that for its shell applet.
mkdir -p "$stage/usr/bin"
cp "$unpacked/usr/bin/env" "$stage/usr/bin/env"
# The C library and its loader, for dash, mksh and env.
cp -a "$unpacked/lib" "$stage/lib"
[ -d "$unpacked/lib64" ] && cp -a "$unpacked/lib64" "$stage/lib64"

stage_program() {
  mkdir -p "$stage$(dirname "$1")"
  cp "$1" "$stage$1"
}
stage_program "$driver"
# The app filters: the build's loader, and each filter's BPF as
# /machine/filter-LABEL.bpf with its line in /machine/filters.
loader=
: > "$stage/machine/filters"
if [ "$with_filters" = yes ]; then
  loader=$build/tests/business_uid_holder_app_filter_exec
  [ -x "$loader" ] || { echo "emulated-machine: no app filter loader at $loader" >&2; exit 1; }
  stage_program "$loader"
  read -r -a filters <<< "${EMULATED_MACHINE_FILTERS:-}"
  [ ${#filters[@]} -gt 0 ] || { echo "emulated-machine: the filters step needs EMULATED_MACHINE_FILTERS" >&2; exit 1; }
  for filter in "${filters[@]}"; do
    IFS=: read -r filter_label filter_sdk filter_bpf filter_expect <<< "$filter"
    if ! [[ "$filter_label" =~ ^[A-Za-z0-9._-]+$ && "$filter_sdk" =~ ^[0-9]+$ &&
            "$filter_expect" =~ ^(pass|sigsys)$ ]] || [ ! -f "$filter_bpf" ]; then
      echo "emulated-machine: bad filter '$filter' (LABEL:SDK:FILE.bpf:pass|sigsys)" >&2
      exit 1
    fi
    cp "$filter_bpf" "$stage/machine/filter-$filter_label.bpf"
    echo "$filter_label $filter_sdk $filter_expect" >> "$stage/machine/filters"
  done
fi
# The device: /machine/device becomes the root that the device step runs
# programs in (plan.sh), of Android's shape: Android's mksh as
# /system/bin/sh, toybox and its commands beside it, the layout's stand-in
# /system/bin/pm (scripts/android/device-pm), /bin a link to /system/bin as
# on Android 10 and later, and the programs in /data/local/tmp.  Each run's
# filters go in /machine/device/filters/LABEL-N.bpf, its property area, of
# the machine's ABI at the run's SDK level (device_root_properties), in
# /machine/device-area-LABEL, its line in /machine/device-runs ("LABEL SDK
# FILTER..." with the filters' paths in that root).
device_root=$stage/machine/device
: > "$stage/machine/device-runs"
if [ "$with_device" = yes ]; then
  userland=${EMULATED_MACHINE_DEVICE_USERLAND:-}
  read -r -a device_programs <<< "${EMULATED_MACHINE_DEVICE_PROGRAMS:-}"
  read -r -a device_runs <<< "${EMULATED_MACHINE_DEVICE_RUNS:-}"
  if [ ! -x "$userland/mksh" ] || [ ! -x "$userland/toybox" ] || [ ! -x "$userland/env" ] ||
     [ ! -f "$userland/toybox-commands" ] ||
     [ ${#device_programs[@]} -eq 0 ] || [ ${#device_runs[@]} -eq 0 ]; then
    echo "emulated-machine: the device step needs EMULATED_MACHINE_DEVICE_USERLAND" \
      "(mksh and toybox), _PROGRAMS and _RUNS" >&2
    exit 1
  fi
  "${init_cc[@]}" -static -O2 -Wall -Wextra -Werror \
    -o "$stage/machine/enter" "$root/scripts/emulation/machine-init/enter.c"
  device_loader=$build/tests/business_uid_holder_app_filter_exec
  [ -x "$device_loader" ] || { echo "emulated-machine: no app filter loader at $device_loader" >&2; exit 1; }
  source "$root/scripts/android/device-root.sh"
  device_root_fill "$device_root" "$userland"
  cp "$root/scripts/android/device-root.sh" "$stage/machine/device-root.sh"
  # The ABI whose programs the machine runs (scripts/runs.tsv), which the
  # property area names.
  source "$root/scripts/runs.sh"
  device_abi=
  for abi in $(run_abis bionic); do
    [ "$(run_field "$abi" bionic machine)" != "$arch" ] || device_abi=$abi
  done
  mkdir -p "$device_root/filters"
  cp "$device_loader" "$device_root/system/bin/app_filter_exec"
  for program in "${device_programs[@]}"; do
    [ -x "$program" ] || { echo "emulated-machine: no device program $program" >&2; exit 1; }
    cp "$program" "$device_root/data/local/tmp/"
    basename "$program"
  done > "$stage/machine/device-programs"
  for entry in "${device_runs[@]}"; do
    IFS=: read -r run_label run_sdk run_filters <<< "$entry"
    if ! [[ "$run_label" =~ ^[A-Za-z0-9._-]+$ && "$run_sdk" =~ ^[0-9]+$ ]] || [ -z "$run_filters" ]; then
      echo "emulated-machine: bad device run '$entry' (LABEL:SDK:FILE.bpf[+FILE.bpf]...)" >&2
      exit 1
    fi
    line="$run_label $run_sdk"
    # The run's property area, which the plan lays in the root's /dev.
    rm -rf "$run_dir/area-$run_label"
    mkdir -p "$run_dir/area-$run_label/dev"
    device_root_properties "$run_dir/area-$run_label" "$device_abi" "$run_sdk" ||
      { echo "emulated-machine: no property area for device run '$entry'" >&2; exit 1; }
    cp -p "$run_dir/area-$run_label/dev/__properties__" "$stage/machine/device-area-$run_label"
    number=0
    IFS=+ read -r -a run_bpfs <<< "$run_filters"
    for bpf in "${run_bpfs[@]}"; do
      [ -f "$bpf" ] || { echo "emulated-machine: no filter $bpf" >&2; exit 1; }
      number=$((number + 1))
      cp "$bpf" "$device_root/filters/$run_label-$number.bpf"
      line+=" /filters/$run_label-$number.bpf"
    done
    echo "$line" >> "$stage/machine/device-runs"
  done
fi
# pack_tests LIST LABELS TESTS: the tests that ctest chooses with the labels
# (-L) and the expression (-R, where not empty), less those the settings
# leave out, as run_test lines in /machine/LIST; their programs are staged,
# and the programs and the directories they run in are added to
# RUN_DIR/programs and RUN_DIR/directories.
: > "$run_dir/programs"
: > "$run_dir/directories"
pack_tests() {
  local list=$1 chosen=$2 tests=$3 narrow=()
  [ -z "$tests" ] || narrow=(-R "$tests")
  [ -z "${EMULATED_MACHINE_EXCLUDE_LABELS:-}" ] || narrow+=(-LE "$EMULATED_MACHINE_EXCLUDE_LABELS")
  [ -z "${EMULATED_MACHINE_EXCLUDE_TESTS:-}" ] || narrow+=(-E "$EMULATED_MACHINE_EXCLUDE_TESTS")
  ctest --test-dir "$build" --show-only=json-v1 -L "$chosen" \
    "${narrow[@]}" > "$run_dir/$list.json"
  /usr/bin/python3 "$root/scripts/emulation/machine-init/tests.py" "$run_dir/$list.json" \
    "$stage/machine/$list" "$run_dir/$list-programs" "$run_dir/$list-directories"
  while read -r program; do stage_program "$program"; done < "$run_dir/$list-programs"
  cat "$run_dir/$list-programs" >> "$run_dir/programs"
  cat "$run_dir/$list-directories" >> "$run_dir/directories"
  echo "emulated-machine: $list: $(wc -l < "$stage/machine/$list") tests from" \
    "$(wc -l < "$run_dir/$list-programs") programs"
}
: > "$stage/machine/tests"
[ "$with_tests" = no ] || pack_tests tests "$labels" "${EMULATED_MACHINE_TESTS:-}"
: > "$stage/machine/tests-again"
: > "$stage/machine/again-environment"
if [ "$with_again" = yes ]; then
  again_environment=()
  read -r -a again_environment <<< "${EMULATED_MACHINE_AGAIN_ENV:-}"
  for assignment in "${again_environment[@]}"; do
    [[ "$assignment" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] ||
      { echo "EMULATED_MACHINE_AGAIN_ENV: '$assignment' is no NAME=VALUE" >&2; exit 2; }
    printf 'export %s=%q\n' "${assignment%%=*}" "${assignment#*=}"
  done > "$stage/machine/again-environment"
  [ -n "${EMULATED_MACHINE_AGAIN_LABELS:-}" ] ||
    { echo "emulated-machine: the again step needs EMULATED_MACHINE_AGAIN_LABELS" >&2; exit 1; }
  pack_tests tests-again "$EMULATED_MACHINE_AGAIN_LABELS" "${EMULATED_MACHINE_AGAIN_TESTS:-}"
fi

# --- every packed program visible where the plan runs it -------------------
# The programs sit at their build-tree paths, wherever the checkout is (under
# /tmp too).  A mount that init makes hides what the archive holds below its
# target, so a program or a test's directory there would be "not found" on
# the machine: refused here, before a boot that could only fail.  init's
# table of mounts is the one list of them; the plan checks on the machine
# that nothing else is mounted.
mapfile -t mount_targets < <(sed -n 's/^  MOUNT("[^"]*", "\([^"]*\)".*/\1/p' \
  "$root/scripts/emulation/machine-init/init.c")
if [ ${#mount_targets[@]} -eq 0 ]; then
  echo "emulated-machine: no MOUNT lines in scripts/emulation/machine-init/init.c" >&2
  exit 1
fi
# The paths are the driver, and for the tests their programs and the
# directories they run in.
packed=("$driver")
[ -z "$loader" ] || packed+=("$loader")
mapfile -t -O "${#packed[@]}" packed < <(sort -u "$run_dir/programs" "$run_dir/directories")
hidden=0
for path in "${packed[@]}"; do
  for target in "${mount_targets[@]}"; do
    case "$path/" in
      "$target"/*)
        echo "emulated-machine: $path lies below $target, which the machine's" \
          "init mounts over: it would not be found there" >&2
        hidden=1 ;;
    esac
  done
done
[ "$hidden" -eq 0 ] || exit 1
printf 'driver=%q\nloader=%q\nrounds=%d\nmounts=%q\nenvironment=%q\n' "$driver" "$loader" \
  "$rounds" "${mount_targets[*]}" "${run_environment[*]}" > "$stage/machine/settings"
for assignment in "${run_environment[@]}"; do
  printf 'export %s=%q\n' "${assignment%%=*}" "${assignment#*=}"
done >> "$stage/machine/settings"

(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --owner=0:0 --quiet) |
  gzip -1 > "$run_dir/initrd.gz"

# --- boot ------------------------------------------------------------------
# Everything after "--" on the kernel command line becomes init's arguments,
# which init hands on to the plan.
transcript=$run_dir/console-$label.log
command_line="console=$console rdinit=/init quiet -- $mode $*"
echo "emulated-machine: booting $arch (${run_name:+$run_name, }$label, stopped after $limit s)"
started=$(date +%s%N)
qemu_status=0
# -nic none: the machine needs no network, and the card that the boards add
# by default wants a boot ROM from a package that qemu only recommends.
timeout --kill-after=10 "$limit" \
  "${machine[@]}" -smp 2 -m 1024 -nic none -kernel "$kernel" \
    -initrd "$run_dir/initrd.gz" -append "$command_line" \
    -nographic -no-reboot </dev/null |
  stdbuf -oL tr -d '\r' | tee "$transcript" || qemu_status=$?
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
echo "emulated-machine: $arch ran $((elapsed_ms / 1000)).$(printf '%03d' $((elapsed_ms % 1000))) s"

if [ "$qemu_status" -ne 0 ]; then
  echo "emulated-machine: the $arch machine failed or timed out (status $qemu_status)" >&2
  exit 1
fi
status_line=$(grep -E '^init: plan (exit status|killed by signal|wait status)' "$transcript" | tail -n 1 || true)
case "$status_line" in
  "init: plan exit status "*) exit "${status_line##* }" ;;
  "")
    echo "emulated-machine: the $arch machine reported no plan status" >&2
    exit 1 ;;
  *) exit 1 ;;
esac
