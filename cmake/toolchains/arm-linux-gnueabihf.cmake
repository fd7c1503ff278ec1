# 32-bit ARM Linux with hardware floating point (Debian's armhf): its
# baseline, ARMv7-A with VFPv3-D16 and Thumb-2, no NEON. See
# clang-multiarch.cmake.
set(Z3D_TARGET_TRIPLET arm-linux-gnueabihf)
set(Z3D_TARGET_PROCESSOR armv7l)
set(Z3D_TARGET_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
set(Z3D_TARGET_EMULATOR qemu-arm-static qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/clang-multiarch.cmake)
