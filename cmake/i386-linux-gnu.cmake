# 32-bit x86 build on a 64-bit x86 Linux host (needs g++-multilib).  long and
# time_t are 32 bits wide here, as on 32-bit Android.  Programs are linked
# statically, so that the same ones run natively where the kernel runs i386
# programs, under qemu-i386-static where it does not, and on the emulated
# 686 machine, whose userland has no 32-bit C++ library.
#
# CMAKE_SYSTEM_NAME is left alone on purpose: where the host runs i386
# programs this is not a cross build, and ctest runs the tests directly.
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Multilib puts the 32-bit libraries in lib32: look there, not in lib64.
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS OFF)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB32_PATHS ON)
