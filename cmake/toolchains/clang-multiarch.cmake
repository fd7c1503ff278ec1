# Cross builds for another Linux architecture on a Debian machine: clang with
# --target, lld, and the target's libraries from Debian's multiarch packages
# (libstdc++-12-dev:arm64 and the like, under /usr/lib/<triplet>). Nothing
# here replaces a package that a native or -m32 build needs, which a gcc
# cross compiler would (it conflicts with g++-multilib).
#
# The including file sets Z3D_TARGET_TRIPLET, Z3D_TARGET_PROCESSOR,
# Z3D_TARGET_FLAGS and Z3D_TARGET_EMULATOR before including this one.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${Z3D_TARGET_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${Z3D_TARGET_TRIPLET})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${Z3D_TARGET_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${Z3D_TARGET_TRIPLET})
# The target in the flags too: programs that the tests build with the same
# compiler and flags (the installed example) are built for it as well.
set(CMAKE_C_FLAGS_INIT "--target=${Z3D_TARGET_TRIPLET} ${Z3D_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "--target=${Z3D_TARGET_TRIPLET} ${Z3D_TARGET_FLAGS}")
# The system's ld knows only x86; lld links every architecture.
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "--target=${Z3D_TARGET_TRIPLET} -fuse-ld=lld")
endforeach()
# GNU nm reads every ELF and demangles dynamic symbols (llvm-nm 14 leaves
# them mangled with -D -C); llvm-ar indexes the target's objects.
find_program(Z3D_TARGET_NM NAMES nm REQUIRED)
set(CMAKE_NM ${Z3D_TARGET_NM} CACHE FILEPATH "")
find_program(Z3D_TARGET_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
set(CMAKE_AR ${Z3D_TARGET_AR} CACHE FILEPATH "")
find_program(Z3D_TARGET_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)
set(CMAKE_RANLIB ${Z3D_TARGET_RANLIB} CACHE FILEPATH "")

# The target's libraries and headers live in the one root, in the multiarch
# folders; the build's own tools (pkg-config) are the machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(Z3D_TARGET_PKG_CONFIG_LIBDIR "/usr/lib/${Z3D_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${Z3D_TARGET_PKG_CONFIG_LIBDIR}")

# Test programs run under qemu-user. The tests that start child programs
# need the kernel to run the target's executables too (binfmt_misc), which
# ./run registers; the emulator named here runs the ctest entries themselves.
find_program(Z3D_TARGET_QEMU NAMES ${Z3D_TARGET_EMULATOR})
if(Z3D_TARGET_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${Z3D_TARGET_QEMU})
endif()
