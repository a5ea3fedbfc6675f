#!/usr/bin/env bash
# The Android checks that need a real NDK, the one ANDROID_NDK_HOME names
# (with its source.properties and build/cmake/android.toolchain.cmake);
# 25-android.sh has those that need none.  Nothing here runs on a device.
#
#   - every Android preset is configured with it, its compile commands
#     target the preset's ABI and API level with -Wall -Wextra -Werror, and
#     the driver is linked without a warning, which holds every symbol to the
#     NDK's own stub libraries at the preset's level.  Where the NDK no longer
#     builds for a preset's level (r26 and later for 19), the preset must be
#     refused at configure time, and so must that level asked for without a
#     preset (ANDROID_NATIVE_API_LEVEL);
#   - a build directory refuses an NDK other than the one it was first
#     configured with: another NDK's toolchain file, or another release at
#     the same path; --fresh starts it again;
#   - the three ways of using the package from an Android build: under the
#     NDK's toolchain find_package searches CMAKE_FIND_ROOT_PATH only
#     (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY), so CMAKE_PREFIX_PATH alone
#     finds nothing, while the README's two ways find the installed runner,
#     and add_subdirectory works as it is; each consumer is built;
#   - scripts/android/android-run.sh configures a build directory of another
#     NDK again from scratch, and builds there.
#
# The other NDK is a directory of this step's own, a source.properties and a
# toolchain file that nothing runs: what the project compares is the path and
# the release.  Without a real NDK the step says why and skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

ndk=${ANDROID_NDK_HOME:-}
if [ -z "$ndk" ]; then
  exec /usr/bin/python3 "$root/scripts/harness" skip \
    "no NDK: ANDROID_NDK_HOME is not set (these checks build with a real Android NDK)"
fi
if [ ! -f "$ndk/source.properties" ] || [ ! -f "$ndk/build/cmake/android.toolchain.cmake" ]; then
  exec /usr/bin/python3 "$root/scripts/harness" skip \
    "ANDROID_NDK_HOME=$ndk is no NDK: it has no source.properties or build/cmake/android.toolchain.cmake"
fi

check_prefix=android-ndk
source "$root/scripts/android/checks.sh"
# no_warning LOG WHAT: the compiler warned about nothing in LOG
no_warning() {
  if grep -q 'warning:' "$1"; then
    cat "$1" >&2
    fail "$2: the compiler warned"
  fi
}

ndk=$(cd "$ndk" && pwd -P)
export ANDROID_NDK_HOME=$ndk
revision=$(sed -n 's/^Pkg\.Revision *= *//p' "$ndk/source.properties" | tr -d '\r' | head -n 1)
major=${revision%%.*}
[[ "$major" =~ ^[0-9]+$ ]] || fail "no Pkg.Revision in $ndk/source.properties"
release=$(release_of "$revision")
say "the NDK at $ndk: $release (Pkg.Revision $revision)"

work=$(mktemp -d)
work=$(cd "$work" && pwd -P)
trap 'rm -rf "$work"' EXIT
cd "$root"

# The four ABIs, each with its preset's API level (scripts/targets.tsv's
# bionic presets end with it) and clang's target triple.
abis=(armeabi-v7a arm64-v8a x86 x86_64)
declare -A level
for abi in "${abis[@]}"; do
  preset=$(/usr/bin/python3 "$root/scripts/harness" preset "$abi")
  level[$abi]=${preset##*-}
done
declare -A triple=([armeabi-v7a]=armv7-none-linux-androideabi [arm64-v8a]=aarch64-none-linux-android
                   [x86]=i686-none-linux-android [x86_64]=x86_64-none-linux-android)
presets=$(cmake --list-presets | sed -n 's/^ *"\(android-[^"]*\)".*/\1/p' | sort | paste -sd ' ')
expected=$(for abi in "${abis[@]}"; do echo "android-$abi-${level[$abi]}"; done | sort | paste -sd ' ')
[ "$presets" = "$expected" ] || fail "the Android presets are \"$presets\", expected \"$expected\""

# --- every preset, configured and linked -----------------------------------------
# r26 raised the NDK's lowest API level from 19 to 21.
lowest=19
[ "$major" -lt 26 ] || lowest=21
builds=$root/build/android-ndk-real
for abi in "${abis[@]}"; do
  preset=android-$abi-${level[$abi]}
  build=$builds/$preset
  rm -rf "$build"
  mkdir -p "$builds"
  log=$build.log
  if [ "${level[$abi]}" -lt "$lowest" ]; then
    if cmake --preset "$preset" -B "$build" > "$log" 2>&1; then
      cat "$log" >&2
      fail "$preset configured with NDK $release, whose lowest API level is $lowest"
    fi
    has "$log" "NDK $release (Pkg.Revision $revision" "cannot build for API level ${level[$abi]}" \
      "asked for with ANDROID_PLATFORM=android-${level[$abi]}" \
      "The newest NDK that builds for API level ${level[$abi]} is r25c"
    say "$preset refused by NDK $release at configure time, as it builds for API level 21 at the lowest"
    continue
  fi
  { cmake --preset "$preset" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON &&
    cmake --build "$build" --target business_uid_holder_process_test; } > "$log" 2>&1 ||
    { cat "$log" >&2; fail "$preset did not build and link with NDK $release"; }
  no_warning "$log" "$preset"
  # Every compile targets the preset's ABI and level, warnings as errors.
  commands=$build/compile_commands.json
  count=$(grep -c '"command":' "$commands") || fail "$preset: no compile commands"
  for flag in "--target=${triple[$abi]}${level[$abi]} " " -Werror " " -Wall " " -Wextra "; do
    with=$(grep '"command":' "$commands" | grep -cF -- "$flag") || true
    [ "$with" -eq "$count" ] || fail "$preset: $with of $count compile commands have \"$flag\""
  done
  [ -x "$build/driver/business_uid_holder_process_test" ] || fail "$preset linked no driver"
  say "$preset: $count compile commands for ${triple[$abi]}${level[$abi]} with -Wall -Wextra" \
      "-Werror, no warning; linked $build/driver/business_uid_holder_process_test"
done
if [ "$lowest" -gt 19 ]; then
  # Without a preset too, and with the older spelling of the level.
  log=$work/manual.log
  if cmake -S "$root" -B "$work/manual" -DCMAKE_TOOLCHAIN_FILE="$ndk/build/cmake/android.toolchain.cmake" \
       -DANDROID_ABI=armeabi-v7a -DANDROID_NATIVE_API_LEVEL=19 > "$log" 2>&1; then
    cat "$log" >&2
    fail "ANDROID_NATIVE_API_LEVEL=19 configured with NDK $release"
  fi
  has "$log" "cannot build for API level 19" "asked for with ANDROID_NATIVE_API_LEVEL=19"
  say "ANDROID_NATIVE_API_LEVEL=19 without a preset refused by NDK $release too"
else
  say "not checked here: the refusal of API level 19 by r26 and later (this NDK, $release, builds for 19)"
fi

# --- one NDK per build directory -----------------------------------------------
# An NDK that nothing runs: CMake keeps running the toolchain file of a
# directory's first configure, whatever the preset names now, and the
# project compares the NDK named with the one in effect.
other=$work/other-ndk
mkdir -p "$other/build/cmake"
printf 'Pkg.Desc = Android NDK\nPkg.Revision = 24.0.8215888\n' > "$other/source.properties"
echo 'message(FATAL_ERROR "a build directory ran the toolchain file of another NDK")' \
  > "$other/build/cmake/android.toolchain.cmake"
build=$work/one-ndk
log=$work/one-ndk.log
cmake --preset android-arm64-v8a-21 -B "$build" > "$log" 2>&1 ||
  { cat "$log" >&2; fail "android-arm64-v8a-21 did not configure with NDK $release"; }
if ANDROID_NDK_HOME=$other cmake --preset android-arm64-v8a-21 -B "$build" > "$log" 2>&1; then
  cat "$log" >&2
  fail "a build directory configured with NDK $release took the toolchain file of another"
fi
has "$log" "was configured with the NDK at $ndk ($release, Pkg.Revision $revision)" \
  "CMAKE_TOOLCHAIN_FILE now names the one at $other" "--fresh"
# Another release at the same path: the directory's record of its first NDK
# says r24 was there.
cache=$build/CMakeCache.txt
sed -i "s|^BUSINESS_UID_HOLDER_ANDROID_NDK:INTERNAL=.*|BUSINESS_UID_HOLDER_ANDROID_NDK:INTERNAL=$ndk (r24, Pkg.Revision 24.0.8215888)|" \
  "$cache"
if cmake --preset android-arm64-v8a-21 -B "$build" > "$log" 2>&1; then
  cat "$log" >&2
  fail "a build directory first configured with r24 at $ndk took $release at the same path"
fi
has "$log" "was configured with the NDK at $ndk (r24, Pkg.Revision 24.0.8215888)" \
  "is now given the one at $ndk ($release, Pkg.Revision $revision)" "--fresh"
cmake --preset android-arm64-v8a-21 -B "$build" --fresh -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > "$log" 2>&1 ||
  { cat "$log" >&2; fail "--fresh did not start the directory again with NDK $release"; }
grep -qF -- "$ndk/toolchains/llvm/prebuilt/" "$build/compile_commands.json" ||
  fail "after --fresh the build does not compile with the compiler of $ndk"
say "a build directory refuses another NDK's toolchain file and another release at the same" \
    "path, and --fresh starts it again with NDK $release"

# --- the package from an Android build -----------------------------------------
prefix=$work/prefix-arm64-v8a
cmake --install "$builds/android-arm64-v8a-21" --prefix "$prefix" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "the arm64-v8a build did not install"; }
android_consumer() {  # android_consumer NAME CMAKE-ARGS...
  cmake -S "$root/tests/consumer" -B "$work/consumer-$1" \
    -DCMAKE_TOOLCHAIN_FILE="$ndk/build/cmake/android.toolchain.cmake" \
    -DANDROID_ABI=arm64-v8a -DANDROID_PLATFORM=android-21 "${@:2}" > "$work/consumer-$1.log" 2>&1
}
if android_consumer prefix-path -DCMAKE_PREFIX_PATH="$prefix"; then
  fail "find_package found the runner through CMAKE_PREFIX_PATH under the NDK's toolchain"
fi
has "$work/consumer-prefix-path.log" "Could not find a package configuration file"
for way in "find-root-path -DCMAKE_FIND_ROOT_PATH=$prefix" \
           "package-dir -Dbusiness_uid_holder_DIR=$prefix/lib/cmake/business_uid_holder" \
           "add-subdirectory -DCONSUMER_MODE=add_subdirectory -DBUSINESS_UID_HOLDER_SOURCE_DIR=$root"; do
  read -r name arguments <<< "$way"
  read -r -a arguments <<< "$arguments"
  android_consumer "$name" "${arguments[@]}" ||
    { cat "$work/consumer-$name.log" >&2; fail "the consumer did not configure with ${arguments[*]}"; }
  cmake --build "$work/consumer-$name" > "$work/consumer-$name-build.log" 2>&1 ||
    { cat "$work/consumer-$name-build.log" >&2; fail "the consumer did not build with ${arguments[*]}"; }
  no_warning "$work/consumer-$name-build.log" "the consumer with ${arguments[*]}"
done
say "under the NDK's toolchain, CMAKE_PREFIX_PATH alone finds no package, and a consumer builds" \
    "with CMAKE_FIND_ROOT_PATH, with business_uid_holder_DIR and with add_subdirectory"

# --- android-run.sh and a directory of another NDK -------------------------------
# In a copy of the tree, so that build/ keeps its own directories.  The
# directory's record says the other NDK configured it; android-run.sh must
# start it again and build with this NDK, and then stops at the fake adb,
# which refuses the push.
copy=$work/tree
mkdir -p "$copy"
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
build=$copy/build/android-arm64-v8a-21
(cd "$copy" && cmake --preset android-arm64-v8a-21) > "$work/copy.log" 2>&1 ||
  { cat "$work/copy.log" >&2; fail "the copy did not configure with NDK $release"; }
sed -i "s|^BUSINESS_UID_HOLDER_ANDROID_NDK:INTERNAL=.*|BUSINESS_UID_HOLDER_ANDROID_NDK:INTERNAL=$other (r24, Pkg.Revision 24.0.8215888)|" \
  "$build/CMakeCache.txt"
status=0
env -i PATH="$root/tests/android:$PATH" HOME="$work" FAKE_ADB_ABI=arm64-v8a \
  FAKE_ADB_ABILIST=arm64-v8a FAKE_ADB_LOG="$work/adb.log" ANDROID_NDK_HOME="$ndk" \
  bash "$copy/scripts/android/android-run.sh" > "$work/run.out" 2> "$work/run.err" || status=$?
[ "$status" -ne 0 ] || fail "android-run.sh ran the driver through the fake adb, which has no device"
has "$work/run.err" "was configured with the NDK at $other (r24, Pkg.Revision 24.0.8215888); configuring it from scratch" \
  "adb stand-in: no device here to push"
grep -qx "BUSINESS_UID_HOLDER_ANDROID_NDK:INTERNAL=$ndk ($release, Pkg.Revision $revision)" \
  "$build/CMakeCache.txt" || fail "android-run.sh left $build with the record of another NDK"
[ -x "$build/driver/business_uid_holder_process_test.stripped" ] ||
  fail "android-run.sh did not build and strip the driver in $build"
say "android-run.sh configured a directory of another NDK again from scratch, built the driver" \
    "there with NDK $release and stripped it:"
grep -F 'configuring it from scratch' "$work/run.err" | sed 's/^/    /'

say "every check passed"
