# cpack -G DEB: z3d-surround (runtime) and z3d-surround-dev (development).
set(CPACK_PACKAGE_NAME z3d-surround)
set(CPACK_PACKAGE_VENDOR "z3d_surround developers")
set(CPACK_PACKAGE_CONTACT "z3d_surround developers <z3d-surround@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime development)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME z3d-surround)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# z3d-render loads SDL2 only to play live (--play), so no shared-library
# dependency names it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS libsdl2-2.0-0)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME z3d-surround-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "z3d-surround (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "3D audio provider module, software host library and the z3d-render renderer")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Headers, CMake package and pkg-config file for programs using the software host")

include(CPack)
