# ARMv7 (hard float, EABI5) Linux, cross-built with clang and lld, static.
set(cross_triple arm-linux-gnueabihf)
set(cross_processor armv7l)
# The armhf baseline, which is also what armeabi-v7a devices offer.
set(cross_flags "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(cross_emulator qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross-static.cmake)
