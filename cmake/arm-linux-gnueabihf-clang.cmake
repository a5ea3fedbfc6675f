# ARMv7 (hard float, EABI5) Linux, cross-built with clang and lld against
# Debian's armhf multiarch libraries (libc6-dev:armhf, libstdc++-12-dev:armhf,
# libgcc-12-dev:armhf).  Programs are linked statically so that they run
# under qemu-arm-static and as the only program of an emulated machine,
# where no ARM dynamic loader exists.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(triple arm-linux-gnueabihf)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})

# The armhf baseline, which is also what armeabi-v7a devices offer.
set(arm_flags "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${arm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${arm_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -static")

# ctest, and gtest_discover_tests at build time, start every test program
# through this.  A program that starts another ARM program needs the binfmt
# handler for qemu-arm as well; scripts/ci/50-arm-user.sh registers it.
find_program(BUSINESS_UID_HOLDER_QEMU_ARM qemu-arm-static NO_CMAKE_FIND_ROOT_PATH)
if(BUSINESS_UID_HOLDER_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BUSINESS_UID_HOLDER_QEMU_ARM})
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
