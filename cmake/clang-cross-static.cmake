# Shared part of the static clang cross builds for Linux targets: included
# by the per-target toolchain files, which set first
#   cross_triple      the Debian multiarch triple, e.g. aarch64-linux-gnu
#   cross_processor   CMAKE_SYSTEM_PROCESSOR
#   cross_flags       code-generation flags for C and C++ (may be empty)
#   cross_emulator    the qemu-user program that runs the target's programs
# The target's libraries come from Debian's multiarch packages (libc6-dev,
# libstdc++-12-dev and libgcc-12-dev of that architecture).  Programs are
# linked statically so that they run under qemu-user and on an emulated
# machine whose only userland is what scripts/harness/machine.py
# packs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})

set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${cross_triple})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${cross_triple})
set(CMAKE_LIBRARY_ARCHITECTURE ${cross_triple})

set(CMAKE_C_FLAGS_INIT "${cross_flags}")
set(CMAKE_CXX_FLAGS_INIT "${cross_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -static")

# ctest, and gtest_discover_tests at build time, start every test program
# through this.  A program that starts another program of the target needs
# the kernel's binfmt handler for it as well, which the qemu-user steps
# under scripts/ci/ register.
find_program(BUSINESS_UID_HOLDER_QEMU_${cross_processor} ${cross_emulator}
             NO_CMAKE_FIND_ROOT_PATH)
if(BUSINESS_UID_HOLDER_QEMU_${cross_processor})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BUSINESS_UID_HOLDER_QEMU_${cross_processor}})
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
