#!/usr/bin/env bash
# Builds the verification driver with the Android NDK for the device that adb
# sees, pushes it there stripped, runs it from /data/local/tmp and exits with
# its status.  The driver's output is this script's standard output; the
# build's, adb's and this script's own messages go to standard error.
#
#   scripts/android/android-run.sh [--abi ABI] [--static] [--print-choice] [--production-timeout]
#   scripts/android/android-run.sh --prebuilt DRIVER [--abi ABI] [--print-choice] [--production-timeout]
#
#   ABI            preset                    API level
#   armeabi-v7a    android-armeabi-v7a-19    19
#   arm64-v8a      android-arm64-v8a-21      21, the first with 64-bit ABIs
#   x86            android-x86-19            19
#   x86_64         android-x86_64-21         21
#
# The ABI is the device's primary one (ro.product.cpu.abi).  --abi picks
# another that the device lists (ro.product.cpu.abilist; ro.product.cpu.abi2
# before Android 5), for example the 32-bit build on a 64-bit phone that also
# runs 32-bit programs.  --print-choice prints the ABI, preset and NDK it
# would use, one "key=value" a line, and stops before building.  --static
# links the driver statically (-DCMAKE_EXE_LINKER_FLAGS=-static), so that it
# needs nothing of the device's libraries, nor a dynamic linker; without it
# the NDK's default, a dynamic program, is built.  Only the driver's target
# is built.
#
# The NDK is the first of ANDROID_NDK_HOME, ANDROID_NDK_ROOT and ANDROID_NDK
# that is set; when none is, the newest NDK under the SDK's ndk/ directory
# ($ANDROID_HOME, $ANDROID_SDK_ROOT or ~/Android/Sdk) that builds for the
# preset's API level.  API levels 19 and 20 need r25c or older.  A build
# directory configured with another NDK is configured again from scratch.
#
# --prebuilt DRIVER runs a driver that is already built instead, and needs
# no NDK: the ABI is chosen as above, DRIVER must be an executable ELF
# program of that ABI's class and machine (ELF32 ARM, ELF64 AArch64, ELF32
# i386 or ELF64 x86-64), and it is pushed as it is, not stripped.  A file
# that is missing, not executable or of another ABI is refused before
# anything is pushed.  --print-choice then prints the ABI and the driver.
#
# Needs adb on PATH with one device attached (or ANDROID_SERIAL).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
remote_dir=/data/local/tmp
remote=$remote_dir/business_uid_holder_process_test

check_prefix=android-run
source "$root/scripts/android/checks.sh"
usage() {
  echo "usage: $0 [--abi ABI] [--static] [--print-choice] [--production-timeout]" >&2
  echo "       $0 --prebuilt DRIVER [--abi ABI] [--print-choice] [--production-timeout]" >&2
  exit 2
}

driver_args=""
wanted_abi=""
print_choice=no
linker_flags=""
prebuilt=""
while [ $# -gt 0 ]; do
  case "$1" in
    --production-timeout) driver_args=" --production-timeout" ;;
    --print-choice) print_choice=yes ;;
    --static) linker_flags=-static ;;
    --abi) [ $# -ge 2 ] || usage; wanted_abi=$2; shift ;;
    --abi=*) wanted_abi=${1#--abi=} ;;
    --prebuilt) [ $# -ge 2 ] || usage; [ -n "$2" ] || usage; prebuilt=$2; shift ;;
    --prebuilt=?*) prebuilt=${1#--prebuilt=} ;;
    *) usage ;;
  esac
  shift
done
# --static is a choice of how to link, and a prebuilt driver is linked already.
[ -z "$prebuilt" ] || [ -z "$linker_flags" ] || usage
if [ -n "$prebuilt" ]; then
  # Before adb is asked anything: waiting for a device is no use then.
  [ -e "$prebuilt" ] || fail "--prebuilt $prebuilt: no such file"
  [ -f "$prebuilt" ] || fail "--prebuilt $prebuilt: not a regular file"
  [ -x "$prebuilt" ] || fail "--prebuilt $prebuilt: not executable"
fi

# The ABIs' presets: scripts/targets.tsv's bionic targets.
preset_for() {  # preset_for ABI: the preset's name, or nothing
  /usr/bin/python3 "$root/scripts/harness" preset "$1"
}

# --- the device's ABIs --------------------------------------------------------
command -v adb >/dev/null || fail "adb is not on PATH"
# adb shell passes its standard input on to the device: none is given, so
# that a caller's input (a script reading a list, say) stays the caller's.
adb() {
  command adb "$@" < /dev/null
}
adb wait-for-device
getprop() {
  adb shell getprop "$1" | tr -d '\r\n'
}
primary=$(getprop ro.product.cpu.abi)
[ -n "$primary" ] || fail "the device reports no ABI (ro.product.cpu.abi)"
listed=$(getprop ro.product.cpu.abilist)
if [ -z "$listed" ]; then
  listed=$primary
  abi2=$(getprop ro.product.cpu.abi2)
  [ -z "$abi2" ] || listed=$listed,$abi2
fi
IFS=, read -r -a abis <<< "$listed"
echo "android-run: the device's ABIs: $listed (primary $primary)" >&2

if [ -n "$wanted_abi" ]; then
  [[ ",$listed," == *",$wanted_abi,"* ]] ||
    fail "the device does not run $wanted_abi: it lists $listed"
  abi=$wanted_abi
  [ -n "$(preset_for "$abi")" ] ||
    fail "no preset for $abi (armeabi-v7a, arm64-v8a, x86 and x86_64 have one)"
else
  abi=$primary
  if [ -z "$(preset_for "$abi")" ]; then
    abi=""
    for candidate in "${abis[@]}"; do
      if [ -n "$(preset_for "$candidate")" ]; then
        abi=$candidate
        break
      fi
    done
    [ -n "$abi" ] ||
      fail "no preset for any ABI of the device ($listed); armeabi-v7a, arm64-v8a, x86 and x86_64 have one"
    echo "android-run: no preset for the primary ABI $primary; using $abi, which the device also lists" >&2
  fi
fi
preset=$(preset_for "$abi")
level=${preset##*-}

# --- on the device -------------------------------------------------------------
# run_on_device FILE: pushes FILE, runs it there as the driver and exits with
# its status.
run_on_device() {
  adb push "$1" "$remote" >&2
  adb shell chmod 755 "$remote" >&2

  # adb shell hands back the remote exit status where the client and the
  # device both speak the shell protocol (feature shell_v2, Android 7 on).  An
  # older adb drops it, and its output ends lines with CR LF: there the status
  # is printed as the last line and read from there.
  command="cd $remote_dir && $remote$driver_args"
  status=0
  features=$(adb features 2>/dev/null | tr -d '\r') || true
  if grep -qx shell_v2 <<< "$features"; then
    adb shell "$command" || status=$?
  else
    echo "android-run: this adb or device drops the remote exit status (no shell_v2):" \
         "reading it from the driver's last line" >&2
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    adb shell "$command; echo \"exit=\$?\"" | tr -d '\r' | tee "$log" | sed -u '/^exit=[0-9]*$/d' || true
    status=$(sed -n 's/^exit=\([0-9][0-9]*\)$/\1/p' "$log" | tail -n 1)
    [ -n "$status" ] || fail "the device reported no exit status"
  fi
  adb shell rm -f "$remote" >&2 || true
  [ "$status" -eq 0 ] || echo "android-run: the driver ended with status $status" >&2
  exit "$status"
}

# --- a prebuilt driver ----------------------------------------------------------
# An ELF header's class, byte order, type and machine, as "CLASS DATA TYPE
# MACHINE" (ELFCLASS32 1, ELFCLASS64 2; little-endian 1; ET_EXEC 2, ET_DYN 3;
# EM_386 3, EM_ARM 40, EM_X86_64 62, EM_AARCH64 183), or nothing where the
# file is no ELF file.
elf_header() {
  local -a bytes
  read -r -a bytes <<< "$(od -An -v -tu1 -N20 "$1" | tr -s ' \n' '  ')"
  if [ "${#bytes[@]}" -eq 20 ] && [ "${bytes[*]:0:4}" = "127 69 76 70" ]; then
    echo "${bytes[4]} ${bytes[5]} $((bytes[16] + 256 * bytes[17])) $((bytes[18] + 256 * bytes[19]))"
  fi
}
elf_name() {  # elf_name CLASS MACHINE: "ELF64 AArch64"
  local machine
  case "$2" in
    3) machine=i386 ;;
    40) machine=ARM ;;
    62) machine=x86-64 ;;
    183) machine=AArch64 ;;
    *) machine="machine $2" ;;
  esac
  case "$1" in
    1) echo "ELF32 $machine" ;;
    2) echo "ELF64 $machine" ;;
    *) echo "ELF (class $1) $machine" ;;
  esac
}
if [ -n "$prebuilt" ]; then
  declare -A abi_elf=([armeabi-v7a]="1 40" [arm64-v8a]="2 183" [x86]="1 3" [x86_64]="2 62")
  [ -n "${abi_elf[$abi]:-}" ] || fail "--prebuilt: no ELF machine known for $abi"
  read -r want_class want_machine <<< "${abi_elf[$abi]}"
  wanted="$(elf_name "$want_class" "$want_machine") program for $abi"
  header=$(elf_header "$prebuilt")
  [ -n "$header" ] || fail "--prebuilt $prebuilt is not an ELF file; $abi needs an $wanted"
  read -r class data type machine <<< "$header"
  what=$(elf_name "$class" "$machine")
  [ "$class $machine" = "$want_class $want_machine" ] ||
    fail "--prebuilt $prebuilt is an $what file, not an $wanted"
  [ "$data" = 1 ] || fail "--prebuilt $prebuilt is a big-endian $what file, not an $wanted"
  [ "$type" = 2 ] || [ "$type" = 3 ] ||
    fail "--prebuilt $prebuilt is an $what file of type $type, not a program (an $wanted)"
  prebuilt=$(cd "$(dirname "$prebuilt")" && pwd -P)/$(basename "$prebuilt")
  echo "android-run: ABI $abi, the prebuilt driver $prebuilt ($what)" >&2
  if [ "$print_choice" = yes ]; then
    printf 'abi=%s\nprebuilt=%s\nelf=%s\n' "$abi" "$prebuilt" "$what"
    exit 0
  fi
  run_on_device "$prebuilt"
fi

# --- the NDK ------------------------------------------------------------------
revision_of() {  # the NDK's Pkg.Revision, or nothing
  sed -n 's/^Pkg\.Revision *= *//p' "$1/source.properties" 2>/dev/null | tr -d '\r' | head -n 1
}
lowest_level_of() {  # the lowest API level the NDK builds for, or nothing when it does not say
  local ndk=$1 lowest
  lowest=$(sed -n 's/^set(NDK_MIN_PLATFORM_LEVEL "\([0-9]*\)")$/\1/p' \
             "$ndk/build/cmake/platforms.cmake" 2>/dev/null | head -n 1)
  if [ -z "$lowest" ]; then
    lowest=$(tr -d ' \n' < "$ndk/meta/platforms.json" 2>/dev/null |
             sed -n 's/.*"min":\([0-9]*\).*/\1/p')
  fi
  echo "$lowest"
}
is_ndk() {
  [ -f "$1/build/cmake/android.toolchain.cmake" ] && [ -n "$(revision_of "$1")" ]
}
supports_level() {  # supports_level NDK LEVEL
  local lowest
  lowest=$(lowest_level_of "$1")
  [ -z "$lowest" ] || [ "$lowest" -le "$2" ]
}

# r26 raised the NDK's lowest API level from 19 to 21.
newest="Use an older NDK."
[ "$level" -gt 20 ] || newest="The newest NDK that builds for API level $level is r25c."
ndk=""
ndk_from=""
for variable in ANDROID_NDK_HOME ANDROID_NDK_ROOT ANDROID_NDK; do
  if [ -n "${!variable:-}" ]; then
    ndk=${!variable}
    ndk_from=$variable
    break
  fi
done
if [ -n "$ndk" ]; then
  is_ndk "$ndk" || fail "$ndk_from=$ndk is no NDK: no build/cmake/android.toolchain.cmake or source.properties"
  revision=$(revision_of "$ndk")
  supports_level "$ndk" "$level" ||
    fail "NDK $(release_of "$revision") (Pkg.Revision $revision) at $ndk, from $ndk_from," \
         "cannot build for API level $level, the $abi preset's: its lowest is" \
         "$(lowest_level_of "$ndk"). $newest"
else
  sdk=""
  for candidate in "${ANDROID_HOME:-}" "${ANDROID_SDK_ROOT:-}" "${HOME:+$HOME/Android/Sdk}"; do
    if [ -n "$candidate" ] && [ -d "$candidate/ndk" ]; then
      sdk=$candidate
      break
    fi
  done
  [ -n "$sdk" ] ||
    fail "no NDK: set ANDROID_NDK_HOME (or ANDROID_NDK_ROOT, ANDROID_NDK), or ANDROID_HOME to an SDK with an ndk/ directory"
  found=()
  best=""
  best_revision=""
  for candidate in "$sdk"/ndk/*/; do
    candidate=${candidate%/}
    is_ndk "$candidate" || continue
    revision=$(revision_of "$candidate")
    found+=("$(release_of "$revision")")
    supports_level "$candidate" "$level" || continue
    if [ -z "$best" ] ||
       [ "$(printf '%s\n%s\n' "$best_revision" "$revision" | sort -V | tail -n 1)" = "$revision" ]; then
      best=$candidate
      best_revision=$revision
    fi
  done
  [ -n "$best" ] ||
    fail "none of the NDKs under $sdk/ndk (${found[*]:-none}) builds for API level $level," \
         "the $abi preset's. $newest"
  ndk=$best
  ndk_from="the newest under $sdk/ndk that builds for API level $level"
fi
ndk=$(cd "$ndk" && pwd -P)
revision=$(revision_of "$ndk")
echo "android-run: ABI $abi, preset $preset (API level $level)" >&2
echo "android-run: NDK $(release_of "$revision") (Pkg.Revision $revision) at $ndk, from $ndk_from" >&2

if [ "$print_choice" = yes ]; then
  printf 'abi=%s\npreset=%s\napi_level=%s\nndk=%s\nndk_revision=%s\n' \
    "$abi" "$preset" "$level" "$ndk" "$revision"
  exit 0
fi

# --- build ------------------------------------------------------------------
# The preset reads ANDROID_NDK_HOME only.
export ANDROID_NDK_HOME=$ndk
build=$root/build/$preset
# CMake would keep the first NDK's toolchain file and compiler (and the
# project refuses such a directory): start the directory again instead.
cache=$build/CMakeCache.txt
if [ -f "$cache" ]; then
  configured=$(sed -n 's/^BUSINESS_UID_HOLDER_ANDROID_NDK:INTERNAL=//p' "$cache")
  if [[ "$configured" != "$ndk ("* ]]; then
    echo "android-run: $build was configured with the NDK at ${configured:-(unknown)};" \
         "configuring it from scratch" >&2
    rm -rf "$cache" "$build/CMakeFiles"
  fi
fi
cd "$root"
# Given every time, so that a directory configured with --static once does
# not stay static.
{ cmake --preset "$preset" -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" &&
  cmake --build --preset "$preset" -j "$(nproc)" --target business_uid_holder_process_test; } >&2
binary=$build/driver/business_uid_holder_process_test
[ -x "$binary" ] || fail "the build produced no $binary"
strip=$(find "$ndk/toolchains/llvm/prebuilt" -path '*/bin/llvm-strip' | head -n 1)
[ -n "$strip" ] || fail "no llvm-strip under $ndk/toolchains/llvm/prebuilt"
"$strip" -o "$binary.stripped" "$binary"

run_on_device "$binary.stripped"
