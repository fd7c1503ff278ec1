# 64-bit ARM Linux (Debian's arm64). See clang-multiarch.cmake.
set(Z3D_TARGET_TRIPLET aarch64-linux-gnu)
set(Z3D_TARGET_PROCESSOR aarch64)
set(Z3D_TARGET_FLAGS "")
set(Z3D_TARGET_EMULATOR qemu-aarch64-static qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-multiarch.cmake)
