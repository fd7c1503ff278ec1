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
    # Finds libz3d_softhost in its own tree wherever that tree is installed.
    set_target_properties(z3d-render PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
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

# pkg-config: z3d-softhost, its prefix taken from where the .pc file lies.
set(Z3D_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH Z3D_PC_TO_PREFIX "/prefix/${Z3D_PKGCONFIGDIR}" "/prefix")
string(REGEX REPLACE "/$" "" Z3D_PC_TO_PREFIX "${Z3D_PC_TO_PREFIX}")
configure_file(cmake/z3d-softhost.pc.in ${PROJECT_BINARY_DIR}/z3d-softhost.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/z3d-softhost.pc DESTINATION ${Z3D_PKGCONFIGDIR} COMPONENT development)

include(cmake/package.cmake)
