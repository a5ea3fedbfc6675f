# AArch64 (ARMv8-A, arm64-v8a) Linux, cross-built with clang and lld, static.
set(cross_triple aarch64-linux-gnu)
set(cross_processor aarch64)
# The ARMv8-A baseline, which every arm64-v8a device offers.
set(cross_flags "")
set(cross_emulator qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross-static.cmake)
