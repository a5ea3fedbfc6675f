#!/usr/bin/env bash
# fetch-first
# The Android presets, built with the NDK's own toolchain files: a
# compile-only stand-in for NDK r25c and r26b (../shared/android-ndk-kit, made
# into build/android-ndk/) that compiles with Debian's clang 14 against
# bionic's headers, and cannot link.  Nothing here runs on a device.
#
#   - every Android preset is configured with the r25c stand-in; its compile
#     commands must target the preset's ABI and API level, with -Werror; the
#     runner library and the driver's object are built;
#   - every C library symbol those objects use must exist in bionic at the
#     preset's API level (scripts/android/android-symbols.py, whose own
#     refusals are checked first on a small fixture);
#   - every system call the runner issues itself must be in the app seccomp
#     policy of Android 8.0 to 15 on each ABI, pidfd_open from the SDK level
#     at which the runner asks for it (scripts/android/seccomp-policy-check.py,
#     its own table of edited copies of the runner first).  It reads the
#     policies from ../shared/android-bionic-kit (ANDROID_BIONIC_KIT_SOURCE),
#     and runs with either NDK or none; without that kit it says so and skips;
#   - NDK r26b must refuse the API level 19 presets at configure time, and a
#     build directory must refuse an NDK other than its first;
#   - scripts/android/android-run.sh's choice of ABI, preset and NDK, against
#     a stand-in adb (tests/android/adb).
#
#   scripts/ci/25-android-ndk.sh          the checks
#   scripts/ci/25-android-ndk.sh fetch    only make the stand-ins (this
#                                         downloads libc++-14-dev's .deb)
# The stand-in's sources are taken from ANDROID_NDK_KIT_SOURCE, by default
# ../shared/android-ndk-kit beside the checkout.
#
# Where ANDROID_NDK_HOME names a real NDK (not a stand-in), that NDK is used
# instead: every preset it can build is configured with it and the driver is
# linked, which checks every symbol against the NDK's own libraries at the
# preset's level; a preset whose level the NDK no longer offers must be
# refused.  Where there is neither a real NDK nor the stand-in's sources, the
# step says so and skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
kit_source=${ANDROID_NDK_KIT_SOURCE:-$root/../shared/android-ndk-kit}
kits=$root/build/android-ndk
case "${1:-}" in
  ""|fetch) ;;
  *) echo "usage: $0 [fetch]" >&2; exit 2 ;;
esac

fail() {
  echo "android-ndk: $*" >&2
  exit 1
}

# The runner's raw system calls against the app seccomp policies; no NDK needed.
bionic_kit=${ANDROID_BIONIC_KIT_SOURCE:-$root/../shared/android-bionic-kit}
seccomp_policies() {
  if [ ! -f "$bionic_kit/seccomp-policies.tar.xz" ]; then
    echo "android-ndk: the seccomp policy check skipped: no bionic kit at $bionic_kit" \
      "(set ANDROID_BIONIC_KIT_SOURCE to the android-bionic-kit directory)"
    return 0
  fi
  local check=$root/scripts/android/seccomp-policy-check.py
  /usr/bin/python3 "$check" --self-test --kit "$bionic_kit" ||
    fail "the seccomp policy check did not judge its edited copies of the runner as expected"
  /usr/bin/python3 "$check" --kit "$bionic_kit" ||
    fail "the runner issues a system call outside an app seccomp policy (or the check could not read it)"
}

# The four ABIs, each with its preset's API level and clang's target triple.
abis=(armeabi-v7a arm64-v8a x86 x86_64)
declare -A level=([armeabi-v7a]=19 [arm64-v8a]=21 [x86]=19 [x86_64]=21)
declare -A triple=([armeabi-v7a]=armv7-none-linux-androideabi [arm64-v8a]=aarch64-none-linux-android
                   [x86]=i686-none-linux-android [x86_64]=x86_64-none-linux-android)

# --- a real NDK ----------------------------------------------------------------
real_ndk=${ANDROID_NDK_HOME:-}
if [ -n "$real_ndk" ] && [ -f "$real_ndk/source.properties" ] &&
   [ -f "$real_ndk/build/cmake/android.toolchain.cmake" ] && [ ! -f "$real_ndk/KIT.txt" ]; then
  [ "${1:-}" != fetch ] || exit 0
  revision=$(sed -n 's/^Pkg\.Revision *= *//p' "$real_ndk/source.properties")
  major=${revision%%.*}
  [[ "$major" =~ ^[0-9]+$ ]] || fail "no Pkg.Revision in $real_ndk/source.properties"
  echo "android-ndk: the NDK at $real_ndk (Pkg.Revision $revision), linking the driver"
  cd "$root"
  for abi in "${abis[@]}"; do
    preset=android-$abi-${level[$abi]}
    build=$root/build/android-ndk-real/$preset
    rm -rf "$build"
    log=$build.log
    mkdir -p "$(dirname "$build")"
    # r26 raised the lowest API level to 21.
    if [ "$major" -ge 26 ] && [ "${level[$abi]}" -lt 21 ]; then
      if cmake --preset "$preset" -B "$build" > "$log" 2>&1; then
        cat "$log" >&2
        fail "$preset configured with NDK $revision, whose lowest API level is 21"
      fi
      grep -qF "cannot build for API level ${level[$abi]}" "$log" ||
        { cat "$log" >&2; fail "$preset: NDK $revision failed otherwise than by refusing the level"; }
      echo "android-ndk: $preset refused by NDK $revision, as it should be"
      continue
    fi
    { cmake --preset "$preset" -B "$build" &&
      cmake --build "$build" --target business_uid_holder_process_test; } > "$log" 2>&1 ||
      { cat "$log" >&2; fail "$preset did not build and link with NDK $revision"; }
    if grep -q 'warning:' "$log"; then
      cat "$log" >&2
      fail "$preset: the compiler warned"
    fi
    echo "android-ndk: $preset: linked $build/driver/business_uid_holder_process_test"
  done
  seccomp_policies
  echo "android-ndk: every check passed"
  exit 0
fi
if [ ! -f "$kit_source/make-kit.sh" ]; then
  [ "${1:-}" = fetch ] || seccomp_policies
  echo "android-ndk: skipped: no real NDK in ANDROID_NDK_HOME and no NDK stand-in at" \
    "$kit_source (set ANDROID_NDK_KIT_SOURCE to the android-ndk-kit directory)"
  exit 0
fi

# --- the stand-ins ------------------------------------------------------------
mkdir -p "$kits"
kits=$(cd "$kits" && pwd -P)
for release in r25c r26b; do
  if ! bash "$kit_source/make-kit.sh" "$release" "$kits/$release" 2> "$kits/make-$release.log"; then
    cat "$kits/make-$release.log" >&2
    fail "making the $release stand-in failed"
  fi
done
[ "${1:-}" != fetch ] || exit 0

r25c=$kits/r25c
r26b=$kits/r26b
tools=$r25c/toolchains/llvm/prebuilt/linux-x86_64
nm=$tools/bin/llvm-nm
symbols() {  # symbols ABI LEVEL OBJECT...
  # Debian's python3 (install-deps.sh): one earlier on PATH may be anyone's.
  /usr/bin/python3 "$root/scripts/android/android-symbols.py" --maps "$r25c/symbol-maps" \
    --platforms "$r25c/meta/platforms.json" --nm "$nm" --abi "$1" --level "$2" "${@:3}"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$root"

# configure LOG NDK ARGS...: cmake with the stand-in's settings, output in LOG
configure() {
  local log=$1 ndk=$2
  shift 2
  ANDROID_NDK_HOME=$ndk cmake -G "Unix Makefiles" -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
    "$@" > "$log" 2>&1
}
# refused LOG TEXT...: LOG has every TEXT
refused() {
  local log=$1 text
  shift
  for text in "$@"; do
    grep -qF -- "$text" <(tr -s ' \n' ' ' < "$log") ||
      { cat "$log" >&2; fail "expected \"$text\" in $log"; }
  done
}

# --- the symbol check refuses what it should --------------------------------
# case: ABI, level built, level checked, define, expected refusal
while IFS='|' read -r abi built checked define expected; do
  object=$work/fixture-$define.o
  "$tools/bin/clang++" --target="${triple[$abi]}$built" --sysroot="$tools/sysroot" -Wall -Wextra -Werror -c \
    -D"$define" "$root/tests/android/symbol_fixture.cpp" -o "$object"
  if symbols "$abi" "$checked" "$object" > "$work/symbols.log" 2>&1; then
    cat "$work/symbols.log" >&2
    fail "the symbol check passed $define ($abi, built for $built) at API level $checked"
  fi
  refused "$work/symbols.log" "$expected"
  if [ "$built" != "$checked" ] && ! symbols "$abi" "$built" "$object" > "$work/symbols.log" 2>&1; then
    cat "$work/symbols.log" >&2
    fail "the symbol check refused $define at its own level $built"
  fi
done <<'EOF'
armeabi-v7a|21|19|FIXTURE_ACCEPT4|accept4: API level 21 (libc.map.txt LIBC), above 19
arm64-v8a|28|27|FIXTURE_GETRANDOM|getrandom: API level 28 (libc.map.txt LIBC_P), above 27
x86|19|19|FIXTURE_UNKNOWN|fixture_function_no_library_has: in no symbol map for x86
EOF
echo "android-ndk: the symbol check refuses a call above the level and a symbol of no library"

# --- every ABI's preset with r25c ------------------------------------------
presets=$(cmake --list-presets | sed -n 's/^ *"\(android-[^"]*\)".*/\1/p' | sort | paste -sd ' ')
expected=$(for abi in "${abis[@]}"; do echo "android-$abi-${level[$abi]}"; done | sort | paste -sd ' ')
[ "$presets" = "$expected" ] || fail "the Android presets are \"$presets\", expected \"$expected\""

for abi in "${abis[@]}"; do
  preset=android-$abi-${level[$abi]}
  build=$work/$preset
  echo "android-ndk: $preset: cmake --preset $preset -B $build (r25c stand-in)"
  configure "$work/$preset.log" "$r25c" --preset "$preset" -B "$build" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON ||
    { cat "$work/$preset.log" >&2; fail "$preset did not configure with r25c"; }
  # Every compile targets the preset's ABI and level, warnings as errors.
  commands=$build/compile_commands.json
  count=$(grep -c '"command":' "$commands") || fail "$preset: no compile commands"
  for flag in "--target=${triple[$abi]}${level[$abi]} " " -Werror " " -Wall " " -Wextra "; do
    with=$(grep '"command":' "$commands" | grep -cF -- "$flag") || true
    [ "$with" -eq "$count" ] || fail "$preset: $with of $count compile commands have \"$flag\""
  done
  if ! { cmake --build "$build" --target business_uid_holder -- -s &&
         make -s -C "$build/driver" business_uid_holder_process_test.cpp.o; } > "$work/$preset-build.log" 2>&1; then
    cat "$work/$preset-build.log" >&2
    fail "$preset did not build with r25c"
  fi
  if grep -q 'warning:' "$work/$preset-build.log"; then
    cat "$work/$preset-build.log" >&2
    fail "$preset: the compiler warned"
  fi
  library=$build/business_uid_holder/libbusiness_uid_holder.a
  driver=$build/driver/CMakeFiles/business_uid_holder_process_test.dir/business_uid_holder_process_test.cpp.o
  for built in "$library" "$driver"; do
    [ -f "$built" ] || fail "$preset: no $built"
  done
  echo "android-ndk: $preset: cmake --build $build --target business_uid_holder;" \
       "make -C $build/driver business_uid_holder_process_test.cpp.o: built" \
       "$(basename "$library") and $(basename "$driver"), no warnings"
  symbols "$abi" "${level[$abi]}" "$library" "$driver"
done

# --- the runner's own system calls against the app seccomp policies -----------
seccomp_policies

# --- the package from an Android build ----------------------------------------
# Under the NDK's toolchain find_package searches CMAKE_FIND_ROOT_PATH only
# (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY): CMAKE_PREFIX_PATH alone finds
# nothing, the README's two ways find the installed runner, and
# add_subdirectory works as it is.  Only the consumer's object is built.
prefix=$work/prefix-arm64-v8a
cmake --install "$work/android-arm64-v8a-21" --prefix "$prefix" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "the arm64-v8a build did not install"; }
android_consumer() {  # android_consumer NAME CMAKE-ARGS...
  configure "$work/consumer-$1.log" "$r25c" -S "$root/tests/consumer" -B "$work/consumer-$1" \
    -DCMAKE_TOOLCHAIN_FILE="$r25c/build/cmake/android.toolchain.cmake" \
    -DANDROID_ABI=arm64-v8a -DANDROID_PLATFORM=android-21 "${@:2}"
}
if android_consumer prefix-path -DCMAKE_PREFIX_PATH="$prefix"; then
  fail "find_package found the runner through CMAKE_PREFIX_PATH under the NDK's toolchain"
fi
refused "$work/consumer-prefix-path.log" "Could not find a package configuration file"
for way in "find-root-path -DCMAKE_FIND_ROOT_PATH=$prefix" \
           "package-dir -Dbusiness_uid_holder_DIR=$prefix/lib/cmake/business_uid_holder" \
           "add-subdirectory -DCONSUMER_MODE=add_subdirectory -DBUSINESS_UID_HOLDER_SOURCE_DIR=$root"; do
  read -r name arguments <<< "$way"
  read -r -a arguments <<< "$arguments"
  android_consumer "$name" "${arguments[@]}" ||
    { cat "$work/consumer-$name.log" >&2; fail "the consumer did not configure with ${arguments[*]}"; }
  make -s -C "$work/consumer-$name" consumer.cpp.o > "$work/consumer-$name-build.log" 2>&1 ||
    { cat "$work/consumer-$name-build.log" >&2; fail "the consumer did not compile with ${arguments[*]}"; }
  echo "android-ndk: a consumer under the NDK's toolchain configures and compiles with ${arguments[*]}"
done

# --- API level 19 with r26b: refused at configure time -----------------------
for preset in android-armeabi-v7a-19 android-x86-19; do
  log=$work/$preset-r26b.log
  if configure "$log" "$r26b" --preset "$preset" -B "$work/$preset-r26b"; then
    cat "$log" >&2
    fail "$preset configured with r26b, which builds for API level 21 at the lowest"
  fi
  refused "$log" "NDK r26b (Pkg.Revision 26.1.10909125" "cannot build for API level 19" \
    "asked for with ANDROID_PLATFORM=android-19" "The newest NDK that builds for API level 19 is r25c"
  echo "android-ndk: $preset with r26b refused:"
  sed -n '/^CMake Error/,/^Call Stack/p' "$log" | sed '$d'
done
# Without a preset too, and with the older spelling of the level.
log=$work/manual-r26b.log
if configure "$log" "$r26b" -S "$root" -B "$work/manual-r26b" \
     -DCMAKE_TOOLCHAIN_FILE="$r26b/build/cmake/android.toolchain.cmake" \
     -DANDROID_ABI=armeabi-v7a -DANDROID_NATIVE_API_LEVEL=19; then
  cat "$log" >&2
  fail "ANDROID_NATIVE_API_LEVEL=19 configured with r26b"
fi
refused "$log" "cannot build for API level 19" "asked for with ANDROID_NATIVE_API_LEVEL=19"
# What r26b can build, it builds: the 64-bit presets at 21.
configure "$work/arm64-r26b.log" "$r26b" --preset android-arm64-v8a-21 -B "$work/arm64-r26b" ||
  { cat "$work/arm64-r26b.log" >&2; fail "android-arm64-v8a-21 did not configure with r26b"; }

# --- one NDK per build directory -----------------------------------------------
# Configured first with r26b (and refused), then asked for r25c: CMake would
# still run r26b's toolchain file and compiler.
build=$work/android-armeabi-v7a-19-r26b
log=$work/switch.log
if configure "$log" "$r25c" --preset android-armeabi-v7a-19 -B "$build"; then
  cat "$log" >&2
  fail "a build directory configured with r26b took r25c"
fi
refused "$log" "was configured with the NDK at $r26b (r26b" "now names the one at $r25c" "--fresh"
configure "$log" "$r25c" --preset android-armeabi-v7a-19 -B "$build" --fresh \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON ||
  { cat "$log" >&2; fail "--fresh did not start the directory again with r25c"; }
grep -qF -- "$r25c/toolchains/llvm/prebuilt/linux-x86_64/bin/clang++ --target=${triple[armeabi-v7a]}19 " \
  "$build/compile_commands.json" || fail "after --fresh the build does not use r25c's compiler for API level 19"
# The same path with another release in it.
ndk=$work/ndk
cp -a "$r25c" "$ndk"
configure "$log" "$ndk" --preset android-x86-19 -B "$work/in-place" ||
  { cat "$log" >&2; fail "android-x86-19 did not configure with a copy of r25c"; }
sed -i 's/^Pkg\.Revision = .*/Pkg.Revision = 25.1.8937393/' "$ndk/source.properties"
if configure "$log" "$ndk" --preset android-x86-19 -B "$work/in-place"; then
  cat "$log" >&2
  fail "a build directory took another NDK release at the same path"
fi
refused "$log" "was configured with the NDK at $ndk (r25c, Pkg.Revision 25.2.9519653)" \
  "now given the one at $ndk (r25b, Pkg.Revision 25.1.8937393)"
echo "android-ndk: a build directory refuses an NDK other than its first"

# --- android-run.sh's choices, against a stand-in adb -----------------------
sdk=$work/sdk
mkdir -p "$sdk/ndk" "$work/home"
ln -s "$r25c" "$sdk/ndk/25.2.9519653"
ln -s "$r26b" "$sdk/ndk/26.1.10909125"
only_r26b=$work/sdk-r26b
mkdir -p "$only_r26b/ndk"
ln -s "$r26b" "$only_r26b/ndk/26.1.10909125"
adb_log=$work/adb.log
# case: primary ABI | abilist (- for none: before Android 5) | abi2 | --abi |
#       NDK variables | expected: ABI:preset:NDK, or "refused:" and the message
while IFS='|' read -r primary listed abi2 choice variables expected; do
  : > "$adb_log"
  device=(FAKE_ADB_ABI="$primary" FAKE_ADB_ABI2="$abi2" FAKE_ADB_LOG="$adb_log")
  [ "$listed" = - ] || device+=(FAKE_ADB_ABILIST="$listed")
  read -r -a ndk_variables <<< "${variables//@/$kits/}"
  arguments=(--print-choice)
  [ -z "$choice" ] || arguments+=(--abi "$choice")
  what="device $primary [$listed] ${variables:-(no NDK variables)}"
  status=0
  env -i PATH="$root/tests/android:$PATH" HOME="$work/home" "${device[@]}" "${ndk_variables[@]}" \
    bash "$root/scripts/android/android-run.sh" "${arguments[@]}" > "$work/run.out" 2> "$work/run.err" ||
    status=$?
  echo "android-ndk: android-run.sh ${arguments[*]} for $what:"
  sed 's/^/    /' "$work/run.err" "$work/run.out"
  if grep -v -e '^wait-for-device$' -e '^shell getprop ro\.product\.cpu\.abi' "$adb_log"; then
    fail "android-run.sh --print-choice asked adb for more than the ABIs"
  fi
  if [[ "$expected" == refused:* ]]; then
    [ "$status" -eq 1 ] || fail "android-run.sh did not refuse $what (status $status)"
    refused "$work/run.err" "${expected#refused:}"
  else
    [ "$status" -eq 0 ] || fail "android-run.sh refused $what"
    IFS=: read -r want_abi want_preset want_ndk <<< "$expected"
    got=$(sed -n 's/^abi=//p; s/^preset=//p; s/^ndk=//p' "$work/run.out" | paste -sd :)
    [ "$got" = "$want_abi:$want_preset:$kits/$want_ndk" ] ||
      fail "android-run.sh chose $got for $what, expected $want_abi:$want_preset:$kits/$want_ndk"
  fi
done <<EOF
armeabi-v7a|-|armeabi||ANDROID_NDK_HOME=@r25c|armeabi-v7a:android-armeabi-v7a-19:r25c
arm64-v8a|arm64-v8a,armeabi-v7a,armeabi|||ANDROID_NDK_HOME=@r25c|arm64-v8a:android-arm64-v8a-21:r25c
arm64-v8a|arm64-v8a,armeabi-v7a,armeabi||armeabi-v7a|ANDROID_NDK_HOME=@r25c|armeabi-v7a:android-armeabi-v7a-19:r25c
x86|x86|||ANDROID_NDK_HOME=@r25c|x86:android-x86-19:r25c
x86_64|x86_64,x86|||ANDROID_NDK_HOME=@r25c|x86_64:android-x86_64-21:r25c
x86_64|x86_64,x86||x86|ANDROID_NDK_HOME=@r25c|x86:android-x86-19:r25c
x86_64|x86_64,x86,arm64-v8a,armeabi-v7a||arm64-v8a|ANDROID_NDK_HOME=@r25c|arm64-v8a:android-arm64-v8a-21:r25c
arm64-v8a|arm64-v8a|||ANDROID_NDK_HOME=@r26b|arm64-v8a:android-arm64-v8a-21:r26b
arm64-v8a|arm64-v8a||armeabi-v7a|ANDROID_NDK_HOME=@r25c|refused:the device does not run armeabi-v7a: it lists arm64-v8a
x86_64|x86_64|||ANDROID_NDK_HOME=@r25c|x86_64:android-x86_64-21:r25c
x86_64|x86_64||x86|ANDROID_NDK_HOME=@r25c|refused:the device does not run x86: it lists x86_64
riscv64|riscv64|||ANDROID_NDK_HOME=@r25c|refused:no preset for any ABI of the device (riscv64)
armeabi-v7a|armeabi-v7a,armeabi|||ANDROID_NDK_HOME=@r26b|refused:NDK r26b (Pkg.Revision 26.1.10909125) at $r26b, from ANDROID_NDK_HOME, cannot build for API level 19
armeabi-v7a|armeabi-v7a|||ANDROID_NDK_ROOT=@r25c ANDROID_NDK=@r26b|armeabi-v7a:android-armeabi-v7a-19:r25c
arm64-v8a|arm64-v8a|||ANDROID_NDK=@r25c|arm64-v8a:android-arm64-v8a-21:r25c
arm64-v8a|arm64-v8a|||ANDROID_HOME=$sdk|arm64-v8a:android-arm64-v8a-21:r26b
armeabi-v7a|armeabi-v7a|||ANDROID_HOME=$sdk|armeabi-v7a:android-armeabi-v7a-19:r25c
x86|x86|||ANDROID_SDK_ROOT=$sdk|x86:android-x86-19:r25c
x86|x86|||ANDROID_HOME=$only_r26b|refused:none of the NDKs under $only_r26b/ndk (r26b) builds for API level 19
x86_64|x86_64||||refused:no NDK: set ANDROID_NDK_HOME
EOF
# A build directory that another NDK configured is started again by the
# script.  In a copy of the tree, so that build/ keeps its own directories:
# the build itself then stops where the stand-in does, at the compiler
# check's link, after CMake has recorded the toolchain file it will use.
copy=$work/tree
mkdir -p "$copy"
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
configure "$work/copy.log" "$r26b" -S "$copy" --preset android-armeabi-v7a-19 || true
refused "$work/copy.log" "cannot build for API level 19"
status=0
env -i PATH="$root/tests/android:$PATH" HOME="$work/home" FAKE_ADB_ABI=armeabi-v7a \
  FAKE_ADB_ABILIST=armeabi-v7a FAKE_ADB_LOG="$adb_log" ANDROID_NDK_HOME="$r25c" \
  bash "$copy/scripts/android/android-run.sh" > "$work/run.out" 2> "$work/run.err" || status=$?
[ "$status" -ne 0 ] || fail "android-run.sh built with the stand-in, which cannot link"
refused "$work/run.err" "was configured with the NDK at $r26b (r26b, Pkg.Revision 26.1.10909125); configuring it from scratch"
system=$(find "$copy/build/android-armeabi-v7a-19/CMakeFiles" -name CMakeSystem.cmake)
[ -n "$system" ] || fail "android-run.sh did not configure build/android-armeabi-v7a-19 again"
grep -qF "include(\"$r25c/build/cmake/android.toolchain.cmake\")" "$system" ||
  fail "build/android-armeabi-v7a-19 kept the toolchain file of r26b: $(grep include "$system")"
echo "android-ndk: android-run.sh configured a directory of r26b from scratch with r25c:"
grep -F 'configuring it from scratch' "$work/run.err" | sed 's/^/    /'

echo "android-ndk: every check passed"
