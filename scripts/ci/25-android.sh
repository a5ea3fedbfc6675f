#!/usr/bin/env bash
# The Android checks that need no NDK (26-android-ndk.sh has those that do):
#
#   - scripts/android/android-run.sh's choice of ABI, preset and NDK, and its
#     taking or refusing a prebuilt driver, a table of cases against the
#     fake adb (tests/android/adb), NDK directories of this step's own (a
#     source.properties and the files the script reads, nothing that builds)
#     and programs of each ABI linked here (tests/android/prebuilt_fixture.cpp);
#   - every system call the runner issues itself is in the app seccomp policy
#     of Android 8.0 to 15 on each ABI, pidfd_open from the SDK level at which
#     the runner asks for it (scripts/android/seccomp-policy-check.py, its own
#     table of edited copies of the runner first);
#   - every C library symbol that the runner library and the driver's object
#     import is in bionic at the ABI's first API level, 19 for armeabi-v7a and
#     x86 and 21 for arm64-v8a and x86_64 (scripts/android/api-levels.py).
#     The objects are those of the glibc cross presets, which compile the
#     runner's Android paths as the Android build does.  First, how the
#     check reads bionic's maps (a table of symbols, and maps of this step's
#     own for the rules the real ones do not show), and a table of calls
#     planted into a fixture built for each ABI (tests/android/symbol_fixture.cpp).
#
# The policies and the symbol maps are read from the seccomp kit,
# ../shared/android-seccomp-kit beside the checkout or the directory that
# ANDROID_SECCOMP_KIT names.  Without it the step makes the checks that need
# no kit, then says why it skips the others.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
kit=${ANDROID_SECCOMP_KIT:-$root/../shared/android-seccomp-kit}

check_prefix=android
source "$root/scripts/android/checks.sh"

work=$(mktemp -d)
work=$(cd "$work" && pwd -P)
# What runs in the background is waited for, on every way out.
trap 'wait; rm -rf "$work"' EXIT
cd "$root"

abis=(armeabi-v7a arm64-v8a x86 x86_64)
# The glibc cross preset that builds for each ABI's architecture
# (scripts/targets.tsv).
declare -A preset
for abi in "${abis[@]}"; do
  preset[$abi]=$(/usr/bin/python3 "$root/scripts/harness" preset "$abi" glibc)
  [ -n "${preset[$abi]}" ] || { echo "android: no glibc preset for $abi in scripts/targets.tsv" >&2; exit 1; }
done
have_kit=yes
[ -f "$kit/seccomp-policies.tar.xz" ] && [ -f "$kit/bionic-symbol-maps-ndk-r25.tar.xz" ] || have_kit=no

# The runner and the driver of each preset, for the last check: the builds
# take longest, so they start first and run beside the rest.
declare -A build_pid
if [ "$have_kit" = yes ]; then
  mkdir -p "$root/build"
  for abi in "${abis[@]}"; do
    p=${preset[$abi]}
    # Other steps build the same directories at the same time.  (The
    # command's $1 is sh's, given after it.)
    # shellcheck disable=SC2016
    flock "$root/build/$p.lock" sh -c \
      'cmake --preset "$1" && cmake --build --preset "$1" --target business_uid_holder_process_test' \
      sh "$p" > "$work/$p.log" 2>&1 &
    build_pid[$abi]=$!
  done
fi
levels=$root/scripts/android/api-levels.py
# compiler ABI: the C++ compiler of the ABI's glibc build, into the array cxx
compiler() {
  mapfile -t cxx < <(/usr/bin/python3 "$levels" --abi "$1" --print-cxx)
  [ ${#cxx[@]} -gt 0 ] || fail "api-levels.py names no compiler for $1"
}

# --- android-run.sh's choices ---------------------------------------------------
fixtures=$work/fixtures
mkdir -p "$fixtures" "$work/home"
# An NDK as far as android-run.sh looks before it builds: its release, and
# its lowest API level, which r25c's build/cmake/platforms.cmake and r26b's
# meta/platforms.json tell (the script reads the second where the first is
# not there).  The toolchain file is never run: --print-choice stops first.
fake_ndk() {  # fake_ndk NAME REVISION LOWEST cmake|json
  local ndk=$fixtures/$1
  mkdir -p "$ndk/build/cmake" "$ndk/meta"
  printf 'Pkg.Desc = Android NDK\nPkg.Revision = %s\n' "$2" > "$ndk/source.properties"
  echo "# android-run.sh --print-choice stops before anything runs this" \
    > "$ndk/build/cmake/android.toolchain.cmake"
  if [ "$4" = cmake ]; then
    printf 'set(NDK_MIN_PLATFORM_LEVEL "%s")\nset(NDK_MAX_PLATFORM_LEVEL "33")\n' "$3" \
      > "$ndk/build/cmake/platforms.cmake"
  else
    printf '{\n  "min": %s,\n  "max": 34,\n  "aliases": {\n    "L": 21\n  }\n}\n' "$3" \
      > "$ndk/meta/platforms.json"
  fi
}
fake_ndk r25c 25.2.9519653 19 cmake
fake_ndk r26b 26.1.10909125 21 json

sdk=$work/sdk
mkdir -p "$sdk/ndk"
ln -s "$fixtures/r25c" "$sdk/ndk/25.2.9519653"
ln -s "$fixtures/r26b" "$sdk/ndk/26.1.10909125"
only_r26b=$work/sdk-r26b
mkdir -p "$only_r26b/ndk"
ln -s "$fixtures/r26b" "$only_r26b/ndk/26.1.10909125"
# Programs for --prebuilt: one of each ABI, an object file and a script,
# both executable, and one that is not.
for abi in "${abis[@]}"; do
  compiler "$abi"
  linker=()
  [ "${cxx[0]}" = g++ ] || linker=(-fuse-ld=lld)
  "${cxx[@]}" "${linker[@]}" -Wall -Wextra -Werror -nostdlib -static \
    -o "$fixtures/$abi" "$root/tests/android/prebuilt_fixture.cpp"
done
g++ -Wall -Wextra -Werror -c -o "$fixtures/object" "$root/tests/android/prebuilt_fixture.cpp"
chmod +x "$fixtures/object"
printf '#!/system/bin/sh\nexit 0\n' > "$fixtures/script"
chmod +x "$fixtures/script"
cp "$fixtures/x86_64" "$fixtures/not-executable"
chmod -x "$fixtures/not-executable"

adb_log=$work/adb.log
# case: primary ABI | abilist (- for none: before Android 5) | abi2 |
#       arguments | NDK variables | expected: ABI:preset:NDK, or
#       prebuilt:ABI:driver:the ELF file's kind, or "refused:" and the message
# (@ stands for the directory of this step's NDKs and programs)
cases=0
while IFS='|' read -r primary listed abi2 extra variables expected; do
  : > "$adb_log"
  expected=${expected//@/$fixtures/}
  device=(FAKE_ADB_ABI="$primary" FAKE_ADB_ABI2="$abi2" FAKE_ADB_LOG="$adb_log")
  [ "$listed" = - ] || device+=(FAKE_ADB_ABILIST="$listed")
  read -r -a ndk_variables <<< "${variables//@/$fixtures/}"
  read -r -a arguments <<< "--print-choice ${extra//@/$fixtures/}"
  what="android-run.sh ${arguments[*]} for a device $primary [$listed] with ${variables:-no NDK variables}"
  status=0
  env -i PATH="$root/tests/android:$PATH" HOME="$work/home" "${device[@]}" "${ndk_variables[@]}" \
    bash "$root/scripts/android/android-run.sh" "${arguments[@]}" > "$work/run.out" 2> "$work/run.err" ||
    status=$?
  if grep -v -e '^wait-for-device$' -e '^shell getprop ro\.product\.cpu\.abi' "$adb_log"; then
    fail "$what asked adb for more than the ABIs"
  fi
  case "$expected" in
    refused:*)
      [ "$status" -eq 1 ] || { cat "$work/run.err" >&2; fail "$what was not refused (status $status)"; }
      has "$work/run.err" "${expected#refused:}"
      ;;
    prebuilt:*)
      [ "$status" -eq 0 ] || { cat "$work/run.err" >&2; fail "$what was refused"; }
      got=$(sed -n 's/^abi=//p; s/^prebuilt=//p; s/^elf=//p' "$work/run.out" | paste -sd :)
      [ "$got" = "${expected#prebuilt:}" ] || fail "$what chose $got, expected ${expected#prebuilt:}"
      ;;
    *)
      [ "$status" -eq 0 ] || { cat "$work/run.err" >&2; fail "$what was refused"; }
      got=$(sed -n 's/^abi=//p; s/^preset=//p; s/^ndk=//p' "$work/run.out" | paste -sd :)
      [ "$got" = "$expected" ] || fail "$what chose $got, expected $expected"
      ;;
  esac
  cases=$((cases + 1))
done <<EOF
armeabi-v7a|-|armeabi||ANDROID_NDK_HOME=@r25c|armeabi-v7a:android-armeabi-v7a-19:@r25c
arm64-v8a|arm64-v8a,armeabi-v7a,armeabi|||ANDROID_NDK_HOME=@r25c|arm64-v8a:android-arm64-v8a-21:@r25c
arm64-v8a|arm64-v8a,armeabi-v7a,armeabi||--abi armeabi-v7a|ANDROID_NDK_HOME=@r25c|armeabi-v7a:android-armeabi-v7a-19:@r25c
x86|x86|||ANDROID_NDK_HOME=@r25c|x86:android-x86-19:@r25c
x86_64|x86_64,x86|||ANDROID_NDK_HOME=@r25c|x86_64:android-x86_64-21:@r25c
x86_64|x86_64,x86||--abi x86|ANDROID_NDK_HOME=@r25c|x86:android-x86-19:@r25c
x86_64|x86_64,x86,arm64-v8a,armeabi-v7a||--abi arm64-v8a|ANDROID_NDK_HOME=@r25c|arm64-v8a:android-arm64-v8a-21:@r25c
arm64-v8a|arm64-v8a|||ANDROID_NDK_HOME=@r26b|arm64-v8a:android-arm64-v8a-21:@r26b
arm64-v8a|arm64-v8a||--abi armeabi-v7a|ANDROID_NDK_HOME=@r25c|refused:the device does not run armeabi-v7a: it lists arm64-v8a
x86_64|x86_64|||ANDROID_NDK_HOME=@r25c|x86_64:android-x86_64-21:@r25c
x86_64|x86_64||--abi x86|ANDROID_NDK_HOME=@r25c|refused:the device does not run x86: it lists x86_64
riscv64|riscv64|||ANDROID_NDK_HOME=@r25c|refused:no preset for any ABI of the device (riscv64)
armeabi-v7a|armeabi-v7a,armeabi|||ANDROID_NDK_HOME=@r26b|refused:NDK r26b (Pkg.Revision 26.1.10909125) at @r26b, from ANDROID_NDK_HOME, cannot build for API level 19
armeabi-v7a|armeabi-v7a|||ANDROID_NDK_ROOT=@r25c ANDROID_NDK=@r26b|armeabi-v7a:android-armeabi-v7a-19:@r25c
arm64-v8a|arm64-v8a|||ANDROID_NDK=@r25c|arm64-v8a:android-arm64-v8a-21:@r25c
arm64-v8a|arm64-v8a|||ANDROID_HOME=$sdk|arm64-v8a:android-arm64-v8a-21:@r26b
armeabi-v7a|armeabi-v7a|||ANDROID_HOME=$sdk|armeabi-v7a:android-armeabi-v7a-19:@r25c
x86|x86|||ANDROID_SDK_ROOT=$sdk|x86:android-x86-19:@r25c
x86|x86|||ANDROID_HOME=$only_r26b|refused:none of the NDKs under $only_r26b/ndk (r26b) builds for API level 19
x86_64|x86_64||||refused:no NDK: set ANDROID_NDK_HOME
arm64-v8a|arm64-v8a,armeabi-v7a,armeabi||--prebuilt @arm64-v8a||prebuilt:arm64-v8a:@arm64-v8a:ELF64 AArch64
arm64-v8a|arm64-v8a,armeabi-v7a,armeabi||--abi armeabi-v7a --prebuilt @armeabi-v7a||prebuilt:armeabi-v7a:@armeabi-v7a:ELF32 ARM
x86_64|x86_64,x86||--prebuilt @x86_64|ANDROID_NDK_HOME=@r26b|prebuilt:x86_64:@x86_64:ELF64 x86-64
x86|-||--prebuilt @x86||prebuilt:x86:@x86:ELF32 i386
x86_64|x86_64,x86||--abi x86 --prebuilt @x86_64||refused:--prebuilt @x86_64 is an ELF64 x86-64 file, not an ELF32 i386 program for x86
arm64-v8a|arm64-v8a,armeabi-v7a,armeabi||--prebuilt @x86_64||refused:is an ELF64 x86-64 file, not an ELF64 AArch64 program for arm64-v8a
armeabi-v7a|armeabi-v7a,armeabi||--prebuilt @arm64-v8a||refused:is an ELF64 AArch64 file, not an ELF32 ARM program for armeabi-v7a
x86_64|x86_64||--prebuilt @object||refused:is an ELF64 x86-64 file of type 1, not a program
x86_64|x86_64||--prebuilt @script||refused:--prebuilt @script is not an ELF file; x86_64 needs an ELF64 x86-64 program
x86_64|x86_64||--prebuilt @not-executable||refused:--prebuilt @not-executable: not executable
x86_64|x86_64||--prebuilt @missing||refused:--prebuilt @missing: no such file
EOF
say "android-run.sh --print-choice chose the ABI, preset and NDK or prebuilt driver of each of" \
    "$cases cases as expected, and asked the fake adb for the device's ABIs only"

if [ "$have_kit" = no ]; then
  rm -rf "$work"
  trap - EXIT
  exec /usr/bin/python3 "$root/scripts/harness" skip "no seccomp kit at $kit (its seccomp-policies.tar.xz and bionic-symbol-maps-ndk-r25.tar.xz), so neither the seccomp policies nor the API levels were checked; set ANDROID_SECCOMP_KIT to the kit's directory"
fi

# --- the runner's own system calls against the app seccomp policies -----------
check=$root/scripts/android/seccomp-policy-check.py
/usr/bin/python3 "$check" --self-test --kit "$kit" > "$work/seccomp-self-test.log" 2>&1 ||
  { cat "$work/seccomp-self-test.log" >&2
    fail "the seccomp policy check did not judge its edited copies of the runner as expected"; }
/usr/bin/python3 "$check" --kit "$kit" > "$work/seccomp.log" 2>&1 ||
  { cat "$work/seccomp.log" >&2
    fail "the runner issues a system call outside an app seccomp policy (or the check could not read it)"; }
say "$(tail -n 1 "$work/seccomp.log"); its self-test: $(tail -n 1 "$work/seccomp-self-test.log" |
  sed 's/^seccomp self-test: //')"

# --- how api-levels.py reads bionic's maps ----------------------------------------
maps=$kit/bionic-symbol-maps-ndk-r25.tar.xz
# case: ABI | symbol | its level in the ABI's stubs, or absent | what it shows
cases=0
declare -A wanted
while IFS='|' read -r abi symbol expected _; do
  wanted[$abi]+="$symbol=$expected "
  cases=$((cases + 1))
done <<'EOF'
x86|pipe2|0|no tag: every level
x86|accept4|21|introduced=21 on the line
x86_64|posix_spawn|28|the block LIBC_P's codename P
x86_64|__res_randomid|29|Q
arm64-v8a|call_once|30|R
arm64-v8a|pidfd_open|31|S
x86|backtrace|33|Tiramisu
armeabi-v7a|cacoshl|26|libm.map.txt's O
arm64-v8a|__cfi_slowpath|27|libdl.map.txt's LIBC_OMR1, introduced=27
armeabi-v7a|__fgets_chk|17|introduced-arm=17 before introduced-arm64=21
arm64-v8a|__fgets_chk|21|introduced-arm64=21
armeabi-v7a|__aeabi_memcpy|0|LIBC_N: its block has introduced-ARCH tags for the other three
x86|__aeabi_memcpy|absent|the line's arm tag
arm64-v8a|__fwrite_chk|24|LIBC_N's introduced-arm64=24 and the line's introduced=24
arm64-v8a|__tls_get_addr|30|of two lines, the arm64 one (LIBC_R)
x86_64|__tls_get_addr|29|of two lines, the arm x86_64 one (LIBC_Q)
x86_64|pthread_cond_timedwait_monotonic_np|28|introduced-x64_64=28, read as x86_64
x86|pthread_cond_timedwait_monotonic_np|9|introduced-x86=9
armeabi-v7a|__accept4|absent|LIBC_PRIVATE
x86|__system_property_wait_any|absent|LIBC_DEPRECATED
x86_64|__system_property_add|absent|LIBC_PLATFORM
arm64-v8a|malloc_backtrace|absent|apex llndk
armeabi-v7a|__aeabi_unwind_cpp_pr0|absent|apex llndk arm
armeabi-v7a|__aeabi_d2lz|absent|libm.map.txt's LIBC_DEPRECATED, arm platform-only
EOF
for abi in "${!wanted[@]}"; do
  read -r -a pairs <<< "${wanted[$abi]}"
  /usr/bin/python3 "$levels" --abi "$abi" --maps "$maps" --query "${pairs[@]%%=*}" \
    > "$work/query.out" 2>&1 || { cat "$work/query.out" >&2; fail "api-levels.py --query failed for $abi"; }
  for pair in "${pairs[@]}"; do
    symbol=${pair%%=*}
    got=$(awk -v s="$symbol" '$2 == s { print $3 }' "$work/query.out")
    [ "$got" = "${pair#*=}" ] ||
      { cat "$work/query.out" >&2; fail "api-levels.py reads $symbol on $abi as ${got:-nothing}, expected ${pair#*=}"; }
  done
done
# The rules that the maps of r25 do not show apart, in maps of this step's own:
# an architecture tag on a block, a line's level below its block's, and
# what must be refused.
rules=$work/rules
mkdir -p "$rules"
map_archive() {  # map_archive NAME LIBC-MAP: a tarball of three maps; \n in the text ends a line
  mkdir -p "$rules/$1/libc" "$rules/$1/libm" "$rules/$1/libdl"
  printf '%b\n' "$2" > "$rules/$1/libc/libc.map.txt"
  printf 'LIBC {\n  global:\n    sin;\n};\n' > "$rules/$1/libm/libm.map.txt"
  printf 'LIBC {\n  global:\n    dlopen;\n};\n' > "$rules/$1/libdl/libdl.map.txt"
  tar -C "$rules/$1" -czf "$rules/$1.tar.gz" libc libm libdl
}
map_archive good 'LIBC {\n  global:\n    rule_plain;\n    rule_arm64_line; # arm64\n};
LIBC_X { # x86 introduced=23\n  global:\n    rule_x86_block;\n    rule_line_below; # introduced=21
    rule_line_above; # introduced=Tiramisu\n} LIBC;'
/usr/bin/python3 "$levels" --abi x86 --maps "$rules/good.tar.gz" --query rule_plain rule_arm64_line \
  rule_x86_block rule_line_below rule_line_above > "$work/rules.out"
/usr/bin/python3 "$levels" --abi arm64-v8a --maps "$rules/good.tar.gz" --query rule_arm64_line \
  rule_x86_block >> "$work/rules.out"
[ "$(cat "$work/rules.out")" = "x86 rule_plain 0 libc.map.txt LIBC
x86 rule_arm64_line absent
x86 rule_x86_block 23 libc.map.txt LIBC_X
x86 rule_line_below 23 libc.map.txt LIBC_X
x86 rule_line_above 33 libc.map.txt LIBC_X
arm64-v8a rule_arm64_line 0 libc.map.txt LIBC
arm64-v8a rule_x86_block absent" ] || { cat "$work/rules.out" >&2; fail "api-levels.py misread its own maps"; }
cases=$((cases + 7))
# case: libc.map.txt | the refusal
while IFS='|' read -r text expected; do
  map_archive bad "$text"
  status=0
  /usr/bin/python3 "$levels" --abi x86 --maps "$rules/bad.tar.gz" --query rule > "$work/bad.out" 2>&1 ||
    status=$?
  [ "$status" -eq 2 ] || { cat "$work/bad.out" >&2; fail "api-levels.py took the map \"$text\" (status $status)"; }
  has "$work/bad.out" "$expected"
  cases=$((cases + 1))
done <<'EOF2'
LIBC {\n  global:\n    rule; # introduced=Zebra\n};|libc/libc.map.txt:3: an unknown API level or codename 'Zebra'
LIBC { # introduced=UpsideDownCake\n  global:\n    rule;\n};|libc/libc.map.txt:1: an unknown API level or codename 'UpsideDownCake'
LIBC {\n  global:\n    rule; # frobnicate\n};|libc/libc.map.txt:3: an unknown tag 'frobnicate'
LIBC { # introduced-mips128=21\n  global:\n    rule;\n};|an unknown architecture in 'introduced-mips128=21'
BIONIC {\n  global:\n    rule;\n};|an unknown block BIONIC
LIBC {\n  global:\n    rule;|the block LIBC never ends
LIBC {\n  global:\n    rule\n};|libc/libc.map.txt:3: cannot read 'rule'
EOF2
# A kit's archive must match its line in the kit's SHA256SUMS.
mkdir -p "$work/wrong-kit"
cp "$maps" "$work/wrong-kit/"
sha256sum /dev/null | sed "s|/dev/null|$(basename "$maps")|" > "$work/wrong-kit/SHA256SUMS"
if /usr/bin/python3 "$levels" --abi x86 --maps "$work/wrong-kit/$(basename "$maps")" --query pipe2 \
     > "$work/bad.out" 2>&1; then
  fail "api-levels.py read a map archive that its SHA256SUMS does not match"
fi
has "$work/bad.out" "does not match its line in $work/wrong-kit/SHA256SUMS"
cases=$((cases + 1))
say "api-levels.py read the maps as expected in $cases cases: levels and codenames, architecture" \
    "tags and introduced-ARCH, what the NDK's stubs leave out, and the maps it must refuse"

# --- api-levels.py refuses what it should ---------------------------------------
# symbols OUT ABI OBJECT...: api-levels.py's check, its output in OUT and its
# status in OUT.status
symbols() {
  local out=$1 status=0
  /usr/bin/python3 "$levels" --abi "$2" --maps "$maps" "${@:3}" > "$out" 2>&1 || status=$?
  echo "$status" > "$out.status"
}
# case: the fixture's FIXTURE_ macro | the ABIs: all, lp32 or lp64 |
#       expected: "refused:" or "passed:" and a text of the check's output
# (FIRST stands for the ABI's first API level)
planted=$(cat <<'EOF2'
POSIX_SPAWN|all|refused:posix_spawn: API level 28 (libc.map.txt LIBC_P), above FIRST
ACCEPT4|lp32|refused:accept4: API level 21 (libc.map.txt LIBC), above 19
ACCEPT4|lp64|passed:1 C library symbols in bionic's stubs, the newest accept4 from API level 21;
GETRANDOM|all|refused:getrandom: API level 28 (libc.map.txt LIBC_P), above FIRST
GLIBC_ONLY|all|refused:memfrob: in no bionic symbol map
UNKNOWN|all|refused:fixture_function_no_library_has: in no library
CONTROL|all|passed:10 under bionic's names (__assert_fail as __assert2, __errno_location as __errno, __h_errno_location as __get_h_errno, __isoc99_sscanf as sscanf, __sigsetjmp as sigsetjmp, __xpg_basename as basename, fcntl64 as fcntl, fstat64 as fstat, open64 as open, stdout as __sF)
CONTROL|all|passed:1 bionic's own (__system_property_get), 1 not imported by the Android build (__libc_single_threaded)
CONTROL|lp32|passed:1 inline in bionic's headers (sigemptyset)
CONTROL|lp64|passed:0 inline in bionic's headers
EOF2
)
# Each fixture built and checked once for each ABI, the four ABIs side by side.
read -r -a fixture_names <<< "$(cut -d'|' -f1 <<< "$planted" | sort -u | paste -sd ' ')"
pids=()
for abi in "${abis[@]}"; do
  (
    compiler "$abi"
    for fixture in "${fixture_names[@]}"; do
      object=$work/symbols-$fixture-$abi.o
      "${cxx[@]}" -std=c++17 -O2 -Wall -Wextra -Werror -c -DFIXTURE_"$fixture" \
        "$root/tests/android/symbol_fixture.cpp" -o "$object"
      symbols "$object.out" "$abi" "$object"
    done
  ) > "$work/fixtures-$abi.log" 2>&1 &
  pids+=($!)
done
failed=""
for i in "${!abis[@]}"; do
  wait "${pids[$i]}" || failed+=" ${abis[$i]}"
done
for abi in $failed; do
  cat "$work/fixtures-$abi.log" >&2
done
[ -z "$failed" ] || fail "the fixtures of$failed did not build"
cases=0
while IFS='|' read -r fixture which expected; do
  case "$which" in
    all) chosen=("${abis[@]}") ;;
    lp32) chosen=(armeabi-v7a x86) ;;
    lp64) chosen=(arm64-v8a x86_64) ;;
  esac
  for abi in "${chosen[@]}"; do
    out=$work/symbols-$fixture-$abi.o.out
    first=19
    [ "$abi" = armeabi-v7a ] || [ "$abi" = x86 ] || first=21
    text=${expected#*:}
    text=${text//FIRST/$first}
    status=$(cat "$out.status")
    case "$expected" in
      refused:*)
        [ "$status" -eq 1 ] ||
          { cat "$out" >&2; fail "api-levels.py passed $fixture on $abi (status $status)"; } ;;
      passed:*)
        [ "$status" -eq 0 ] ||
          { cat "$out" >&2; fail "api-levels.py refused $fixture on $abi (status $status)"; } ;;
    esac
    has "$out" "api-levels: $abi at API level $first: " "$text"
    cases=$((cases + 1))
  done
done <<< "$planted"
say "api-levels.py judged $cases cases of calls planted into objects of the four ABIs as expected:" \
    "posix_spawn and getrandom (28) refused everywhere, accept4 (21) on the 32-bit ABIs only," \
    "a glibc function and a symbol of no library refused, and a control that passes"

# --- the runner and the driver ------------------------------------------------------
for abi in "${abis[@]}"; do
  p=${preset[$abi]}
  build=$root/build/$p
  if ! wait "${build_pid[$abi]}"; then
    cat "$work/$p.log" >&2
    fail "the preset $p did not build the driver"
  fi
  library=$build/business_uid_holder/libbusiness_uid_holder.a
  driver=$build/driver/CMakeFiles/business_uid_holder_process_test.dir/business_uid_holder_process_test.cpp.o
  for built in "$library" "$driver"; do
    [ -f "$built" ] || fail "the preset $p built no $built"
  done
  symbols "$work/$abi.symbols" "$abi" "$library" "$driver"
  [ "$(cat "$work/$abi.symbols.status")" -eq 0 ] ||
    { cat "$work/$abi.symbols" >&2; fail "the runner or the driver of $p imports what bionic lacks at its level"; }
  say "the runner and the driver built by preset $p: $(sed 's/^api-levels: //' "$work/$abi.symbols")"
done
say "every check passed"
