# The Debian packages carry this release: the newest entry of CHANGELOG
# (debian/changelog) names VERSION, so `./run package` never ships a build
# of one release under another's number.
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${CHANGELOG}" first LIMIT_COUNT 1)
if(NOT first MATCHES "^z3d-surround \\(([^)]+)\\) ")
    message(FATAL_ERROR "${CHANGELOG}: the first line is not an entry of z3d-surround: '${first}'")
endif()
set(package_version "${CMAKE_MATCH_1}")
# A Debian revision (-1) or a packager's suffix (+...) may follow.
string(REGEX REPLACE "[-+~].*$" "" upstream "${package_version}")
if(NOT upstream STREQUAL VERSION)
    message(FATAL_ERROR "${CHANGELOG} names ${package_version}, the project is ${VERSION}: add a changelog entry")
endif()
