#!/usr/bin/env bash
# Assembles a toolchain that links static Android programs against real
# bionic, for testing only: the product itself needs nothing of it.
#
#   scripts/android/bionic-toolchain.sh fetch [OUT]   download LLVM 14's sources and
#                                                     make the NDK stand-in only
#   scripts/android/bionic-toolchain.sh [build] [OUT] fetch if needed, then assemble
#
# OUT (default build/bionic/toolchain) becomes an NDK-shaped directory,
# usable as ANDROID_NDK_HOME with the project's Android presets and
# -DCMAKE_EXE_LINKER_FLAGS=-static:
#   - the compile-only NDK r25c stand-in (../shared/android-ndk-kit), whose
#     clang wrappers are given a resource directory of their own, so that the
#     runtime libraries built here sit where clang looks for them;
#   - bionic's static libc.a, libm.a and crt objects (../shared/android-bionic-kit,
#     NDK r25, Android 13) in the sysroot, and a libdl.a compiled from the
#     kit's libdl_static.cpp;
#   - for each ABI, built from LLVM 14.0.6 (Debian 12's llvm-toolchain-14
#     source package, as the NDK's clang 14): compiler-rt's builtins and a
#     libatomic, libunwind, and libc++ with libc++abi, static, in the NDK's
#     ABI namespace __ndk1.
#
# The C++ runtime is built at API 21: below that libc++ needs the NDK's
# support library (wcstoll, wcstoull and wcstof are API 21), which is not
# here.  Programs built at API 19 link against it all the same; they only
# call what exists at their own level, which the symbol check of the NDK step
# holds them to.
#
# A finished OUT records a digest of its inputs and of this script, and is
# used again while they stay the same.  The kits are taken from
# ANDROID_NDK_KIT_SOURCE and ANDROID_BIONIC_KIT_SOURCE, by default beside the
# checkout in ../shared/; with either missing, the script says so and exits 3.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prog=bionic-toolchain
ndk_kit=${ANDROID_NDK_KIT_SOURCE:-$root/../shared/android-ndk-kit}
bionic_kit=${ANDROID_BIONIC_KIT_SOURCE:-$root/../shared/android-bionic-kit}
llvm_package=llvm-toolchain-14
llvm_version=14.0.6
api=21

mode=build
case "${1:-}" in
  fetch|build) mode=$1; shift ;;
esac
[ $# -le 1 ] || { echo "usage: $0 [fetch|build] [OUT]" >&2; exit 2; }
out_arg=${1:-$root/build/bionic/toolchain}
mkdir -p "$out_arg"
out=$(cd "$out_arg" && pwd)
cache=$root/build/bionic/cache
mkdir -p "$cache"

die() {
  echo "$prog: $*" >&2
  exit 1
}
note() {
  echo "$prog: $*" >&2
}

for kit in "$ndk_kit/make-kit.sh" "$bionic_kit/SHA256SUMS"; do
  if [ ! -f "$kit" ]; then
    echo "$prog: no $kit: the Android kits are not beside this checkout, nothing to assemble"
    exit 3
  fi
done

# --- LLVM's sources: Debian's source package ---------------------------------
source "$root/scripts/android/debian-source.sh"
fetch_llvm() {
  llvm_tarball=$(debian_orig_tarball "$llvm_package" "$llvm_version" "$cache") ||
    die "no sources of $llvm_package $llvm_version"
}

# The NDK stand-in, made in the cache: making it downloads libc++-14-dev's
# .deb for its headers, which it keeps in its .cache for the next run.
make_stand_in() {
  bash "$ndk_kit/make-kit.sh" r25c "$cache/ndk-r25c" > "$cache/make-kit.log" 2>&1 ||
    { cat "$cache/make-kit.log" >&2; die "make-kit.sh r25c failed"; }
}

fetch_llvm
if [ "$mode" = fetch ]; then
  make_stand_in
  exit 0
fi

(cd "$bionic_kit" && sha256sum --quiet -c SHA256SUMS) || die "the bionic kit does not match its SHA256SUMS"

# --- up to date? ----------------------------------------------------------------
digest=$( { sha256sum "$0" "$ndk_kit/make-kit.sh" "$bionic_kit/SHA256SUMS" | cut -d' ' -f1
            ls -l "$llvm_tarball" | awk '{print $5}'; } |
          sha256sum | cut -d' ' -f1)
if [ -f "$out/.bionic-toolchain" ] && [ "$(cat "$out/.bionic-toolchain")" = "complete $digest" ]; then
  note "up to date: $out"
  exit 0
fi

started=$(date +%s)
work=$root/build/bionic/work
rm -rf "$work"
mkdir -p "$work"

# --- the NDK stand-in, with its own resource directory ----------------------------
# Assembled beside OUT and put in its place only when complete, so that
# builds that use the old one never meet half a toolchain.
if [ -n "$(ls -A "$out")" ] && [ ! -f "$out/.bionic-toolchain" ]; then
  die "$out is not empty and was not made by $prog"
fi
new=$out.new
rm -rf "$new"
mkdir -p "$new"
[ -f "$cache/ndk-r25c/KIT.txt" ] || make_stand_in
cp -a "$cache/ndk-r25c" "$new/ndk"
ndk=$new/ndk
prebuilt=$ndk/toolchains/llvm/prebuilt/linux-x86_64
sysroot=$prebuilt/sysroot
resource=$prebuilt/lib64/clang/$llvm_version
host_resource=$(clang-14 -print-resource-dir)
mkdir -p "$resource/lib/linux"
# clang's own headers are the host's, linked rather than copied: a copy would
# read every header there, those of packages that happen to put theirs
# beside clang's (libomp's) too.
ln -s "$host_resource/include" "$resource/include"
# The resource directory is named from the wrapper's own place, so that the
# tree can move.
relative_resource='$(dirname "$0")/../lib64/clang/'$llvm_version
for wrapper in clang clang++; do
  sed -i "s|^exec /usr/bin/\(clang[+]*-14\) \(.*\)\$|exec /usr/bin/\1 -resource-dir=\"$relative_resource\" \2|" \
    "$prebuilt/bin/$wrapper"
  grep -qF -- "-resource-dir=\"$relative_resource\"" "$prebuilt/bin/$wrapper" ||
    die "could not give $prebuilt/bin/$wrapper its resource directory"
done

# --- bionic ---------------------------------------------------------------------
tar -xJf "$bionic_kit/bionic-static-ndk-r25.tar.xz" -C "$work"
tar -xJf "$bionic_kit/bionic-src-ndk-r25c.tar.xz" -C "$work"

# ABI, the kit's triple, clang's name of the architecture for runtime
# libraries, and the directory clang searches for libunwind and libatomic.
abis=(x86_64 x86 arm64-v8a armeabi-v7a)
declare -A triple=([x86_64]=x86_64-linux-android [x86]=i686-linux-android
                   [arm64-v8a]=aarch64-linux-android [armeabi-v7a]=arm-linux-androideabi)
declare -A rt_arch=([x86_64]=x86_64 [x86]=i686 [arm64-v8a]=aarch64 [armeabi-v7a]=arm)
declare -A lib_arch=([x86_64]=x86_64 [x86]=i386 [arm64-v8a]=aarch64 [armeabi-v7a]=arm)

toolchain=$ndk/build/cmake/android.toolchain.cmake
# Four ABIs are built at once; each gets a share of the processors.
jobs=$(( ($(nproc) + 1) / 2 ))
# LLVM's runtimes run Python at build time: Debian's (install-deps.sh), not
# whichever python3 comes first on PATH, with the standard library's
# distutils (CMake's query of the interpreter imports it), not the shim of a
# setuptools that happens to be installed, which would read the metadata of
# every Python package on the machine.  Their version comes from the
# release, not from git.
ndk_cmake() {  # ndk_cmake ABI SOURCE BUILD [-D...]
  local abi=$1 source=$2 build=$3
  shift 3
  ANDROID_NDK_HOME=$ndk SETUPTOOLS_USE_DISTUTILS=stdlib cmake -S "$source" -B "$build" -G "Unix Makefiles" \
    -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_DISABLE_FIND_PACKAGE_Git=ON \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DANDROID_ABI="$abi" -DANDROID_PLATFORM=android-$api \
    -DANDROID_STL=none -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
    -DCMAKE_BUILD_TYPE=Release "$@" > "$build.log" 2>&1 ||
    { cat "$build.log" >&2; die "$abi: configuring $(basename "$source") failed"; }
  SETUPTOOLS_USE_DISTUTILS=stdlib make -C "$build" -j "$jobs" >> "$build.log" 2>&1 ||
    { tail -n 60 "$build.log" >&2; die "$abi: building $(basename "$source") failed"; }
}

note "extracting LLVM $llvm_version's runtimes"
llvm_src=$work/llvm
mkdir -p "$llvm_src"
top=${llvm_package}_${llvm_version}
tar -xJf "$llvm_tarball" -C "$llvm_src" --strip-components=1 \
  "$top/compiler-rt" "$top/cmake" "$top/libcxx" "$top/libcxxabi" "$top/libunwind" \
  "$top/runtimes" "$top/llvm/cmake" "$top/llvm/utils/llvm-lit" "$top/llvm/utils/lit"

build_abi() {  # build_abi ABI: its libraries, into the sysroot and the resource directory
  local abi=$1 abi_started t libdir clang_target builtins lib
  abi_started=$(date +%s)
  t=${triple[$abi]}
  libdir=$sysroot/usr/lib/$t
  mkdir -p "$libdir" "$resource/lib/linux/${lib_arch[$abi]}"
  cp "$work/$t"/{libc.a,libm.a,crtbegin_static.o,crtend_android.o} "$libdir/"

  # libdl.a: in a static Android program dladdr and its friends answer
  # "nothing"; libunwind needs the names.
  clang_target=${t/arm-linux-androideabi/armv7a-linux-androideabi}$api
  "$prebuilt/bin/clang++" --target="$clang_target" --sysroot="$sysroot" -O2 -fPIC \
    -fno-exceptions -fno-rtti -nostdinc++ -c "$work/libdl/libdl_static.cpp" -o "$work/libdl-$abi.o"
  rm -f "$libdir/libdl.a"
  "$prebuilt/bin/llvm-ar" rcs "$libdir/libdl.a" "$work/libdl-$abi.o"

  note "$abi: compiler-rt builtins"
  ndk_cmake "$abi" "$llvm_src/compiler-rt/lib/builtins" "$work/builtins-$abi" \
    -DCOMPILER_RT_DEFAULT_TARGET_ONLY=ON -DCOMPILER_RT_BUILTINS_HIDE_SYMBOLS=ON \
    -DCMAKE_C_COMPILER_TARGET="$clang_target" -DCMAKE_ASM_COMPILER_TARGET="$clang_target" \
    -DLLVM_CONFIG_PATH=
  builtins=$(find "$work/builtins-$abi" -name 'libclang_rt.builtins*.a' | head -n 1)
  [ -n "$builtins" ] || die "$abi: no builtins library was built"
  cp "$builtins" "$resource/lib/linux/libclang_rt.builtins-${rt_arch[$abi]}-android.a"

  # libatomic: compiler-rt's atomic.c alone, for the NDK's -latomic.
  "$prebuilt/bin/clang" --target="$clang_target" --sysroot="$sysroot" -O2 -fPIC -Wno-unused-command-line-argument \
    -c "$llvm_src/compiler-rt/lib/builtins/atomic.c" -o "$work/atomic-$abi.o"
  rm -f "$resource/lib/linux/${lib_arch[$abi]}/libatomic.a"
  "$prebuilt/bin/llvm-ar" rcs "$resource/lib/linux/${lib_arch[$abi]}/libatomic.a" "$work/atomic-$abi.o"

  note "$abi: libunwind, libc++abi, libc++"
  # CMake's compile-only checks would find a -lpthread, which Android has
  # not: the pthread functions are in libc, and so are those of librt.
  ndk_cmake "$abi" "$llvm_src/runtimes" "$work/runtimes-$abi" \
    -DLLVM_ENABLE_RUNTIMES="libunwind;libcxxabi;libcxx" \
    -DLIBUNWIND_ENABLE_SHARED=OFF -DLIBUNWIND_ENABLE_STATIC=ON -DLIBUNWIND_USE_COMPILER_RT=ON \
    -DLIBUNWIND_HAS_PTHREAD_LIB=OFF \
    -DLIBCXXABI_ENABLE_SHARED=OFF -DLIBCXXABI_ENABLE_STATIC=ON -DLIBCXXABI_USE_COMPILER_RT=ON \
    -DLIBCXXABI_USE_LLVM_UNWINDER=ON -DLIBCXXABI_HAS_PTHREAD_LIB=OFF \
    -DLIBCXX_ENABLE_SHARED=OFF -DLIBCXX_ENABLE_STATIC=ON -DLIBCXX_USE_COMPILER_RT=ON \
    -DLIBCXX_HAS_PTHREAD_LIB=OFF -DLIBCXX_HAS_RT_LIB=OFF -DLIBCXX_ABI_NAMESPACE=__ndk1 \
    -DLIBCXX_ENABLE_FILESYSTEM=OFF -DLIBCXX_ENABLE_EXPERIMENTAL_LIBRARY=OFF \
    -DLIBCXX_INCLUDE_TESTS=OFF -DLIBCXX_INCLUDE_BENCHMARKS=OFF -DLIBCXXABI_INCLUDE_TESTS=OFF \
    -DLIBUNWIND_INCLUDE_TESTS=OFF -DLLVM_INCLUDE_TESTS=OFF -DLLVM_INCLUDE_DOCS=OFF
  for lib in libc++.a libc++abi.a libunwind.a; do
    [ -f "$work/runtimes-$abi/lib/$lib" ] || die "$abi: $lib was not built"
  done
  cp "$work/runtimes-$abi/lib/libc++.a" "$libdir/libc++_static.a"
  cp "$work/runtimes-$abi/lib/libc++abi.a" "$libdir/libc++abi.a"
  echo "INPUT(-lc++_static -lc++abi)" > "$libdir/libc++.a"
  cp "$work/runtimes-$abi/lib/libunwind.a" "$resource/lib/linux/${lib_arch[$abi]}/libunwind.a"
  note "$abi: done in $(( $(date +%s) - abi_started )) s"
}

# The ABIs side by side: each configure is a long run of single compiler
# checks, which leaves the other processor idle.
declare -A job
for abi in "${abis[@]}"; do
  build_abi "$abi" > "$work/$abi.log" 2>&1 &
  job[$abi]=$!
done
failed=()
for abi in "${abis[@]}"; do
  if wait "${job[$abi]}"; then
    grep -F "$prog: $abi: done" "$work/$abi.log" >&2
  else
    failed+=("$abi")
    cat "$work/$abi.log" >&2
  fi
done
[ ${#failed[@]} -eq 0 ] || die "the runtimes of ${failed[*]} did not build"

echo "complete $digest" > "$new/.bionic-toolchain"
rm -rf "$out.old"
mv "$out" "$out.old"
mv "$new" "$out"
rm -rf "$out.old" "$work"
note "assembled in $(( $(date +%s) - started )) s: ANDROID_NDK_HOME=$out/ndk, link with -static"
