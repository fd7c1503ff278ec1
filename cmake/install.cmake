# Install rules, the CMake package and the pkg-config file. Components:
# runtime (the libraries, the provider, the renderer, its man page and the
# documents) and development (headers, the link name, the package files).
include(CMakePackageConfigHelpers)

set(Z3D_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/z3d")

install(TARGETS z3d_surround
    LIBRARY DESTINATION ${Z3D_INSTALL_PROVIDERDIR} COMPONENT runtime)
install(TARGETS z3d_headers EXPORT z3dTargets)
install(FILES include/z3d_surround.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES LICENSE README.md docs/abi.md docs/host-guide.md docs/scene.md docs/listening.md
              docs/report.md docs/report.schema.json
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

if(TARGET z3d_softhost)
    install(TARGETS z3d_softhost EXPORT z3dTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
    install(FILES softhost/include/softhost/softhost.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/softhost COMPONENT development)
endif()

if(TARGET z3d-render)
    # Installed where the dynamic linker looks anyway (/usr), the renderer
    # carries no RUNPATH; in any other prefix it finds libz3d_softhost in its
    # own tree, wherever that tree is moved.
    if(NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES
       AND NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
        set_target_properties(z3d-render PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    endif()
    install(TARGETS z3d-render RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
    install(FILES docs/z3d-render.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()

# find_package(z3d): z3d::headers, z3d::softhost and Z3D_PROVIDER_DIR /
# Z3D_SURROUND_PROVIDER, all relative to where the package file lies.
install(EXPORT z3dTargets NAMESPACE z3d:: DESTINATION ${Z3D_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(cmake/z3dConfig.cmake.in ${PROJECT_BINARY_DIR}/z3dConfig.cmake
    INSTALL_DESTINATION ${Z3D_INSTALL_CMAKEDIR}
    PATH_VARS Z3D_INSTALL_PROVIDERDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/z3dConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/z3dConfig.cmake ${PROJECT_BINARY_DIR}/z3dConfigVersion.cmake
    DESTINATION ${Z3D_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: z3d-softhost with plain paths (pkg-config leaves out the
# system's own folders then). They are written when the tree is installed,
# so `cmake --install --prefix P` gets P; an unpacked tree is read with
# PKG_CONFIG_SYSROOT_DIR (write_pkgconfig.cmake).
set(Z3D_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(Z3D_PC_INPUT "${PROJECT_SOURCE_DIR}/cmake/z3d-softhost.pc.in")
set(Z3D_PC_OUTPUT "${PROJECT_BINARY_DIR}/pc/z3d-softhost.pc")
install(CODE "
    set(PROJECT_VERSION [[${PROJECT_VERSION}]])
    set(Z3D_PC_LIBDIR [[${CMAKE_INSTALL_LIBDIR}]])
    set(Z3D_PC_INCLUDEDIR [[${CMAKE_INSTALL_INCLUDEDIR}]])
    set(Z3D_PC_PROVIDERDIR [[${Z3D_INSTALL_PROVIDERDIR}]])
    set(Z3D_PC_INPUT [[${Z3D_PC_INPUT}]])
    set(Z3D_PC_OUTPUT [[${Z3D_PC_OUTPUT}]])
    include([[${PROJECT_SOURCE_DIR}/cmake/write_pkgconfig.cmake]])
    " COMPONENT development)
install(FILES ${Z3D_PC_OUTPUT} DESTINATION ${Z3D_PKGCONFIGDIR} COMPONENT development)
