# Installs BUILD_DIR twice, into a prefix and through DESTDIR into the
# configured prefix, and checks that each tree holds exactly the files that
# ship, the library's links and SONAME among them.
cmake_minimum_required(VERSION 3.25)
function(install_into label prefix_dir)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${label}: install failed:\n${out}")
    endif()
endfunction()

function(check_tree label root)
    set(expected
        "${LIBDIR}/libz3d_softhost.so.${VERSION}"
        "${LIBDIR}/libz3d_softhost.so.${SOVERSION}"
        "${LIBDIR}/libz3d_softhost.so"
        "${LIBDIR}/z3d/providers/z3d_surround.so"
        "${LIBDIR}/cmake/z3d/z3dConfig.cmake"
        "${LIBDIR}/cmake/z3d/z3dConfigVersion.cmake"
        "${LIBDIR}/cmake/z3d/z3dTargets.cmake"
        "${LIBDIR}/cmake/z3d/z3dTargets-*.cmake"
        "${LIBDIR}/pkgconfig/z3d-softhost.pc"
        "${INCLUDEDIR}/z3d_surround.h"
        "${INCLUDEDIR}/softhost/softhost.h"
        "${DOCDIR}/LICENSE"
        "${DOCDIR}/README.md"
        "${DOCDIR}/abi.md"
        "${DOCDIR}/host-guide.md"
        "${DOCDIR}/scene.md"
        "${DOCDIR}/listening.md"
        "${DOCDIR}/report.md"
        "${DOCDIR}/report.schema.json")
    if(RENDER)
        list(APPEND expected "${BINDIR}/z3d-render" "${MANDIR}/man1/z3d-render.1")
    endif()

    file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
    set(problems "")
    foreach(want IN LISTS expected)
        file(GLOB matches LIST_DIRECTORIES false RELATIVE "${root}" "${root}/${want}")
        if(NOT matches)
            string(APPEND problems "\n  missing: ${want}")
        endif()
        list(REMOVE_ITEM found ${matches})
    endforeach()
    foreach(extra IN LISTS found)
        string(APPEND problems "\n  not expected: ${extra}")
    endforeach()

    set(lib "${root}/${LIBDIR}/libz3d_softhost.so")
    if(EXISTS "${lib}")
        file(READ_SYMLINK "${lib}" link)
        file(READ_SYMLINK "${lib}.${SOVERSION}" solink)
        if(NOT link STREQUAL "libz3d_softhost.so.${SOVERSION}" OR NOT solink STREQUAL "libz3d_softhost.so.${VERSION}")
            string(APPEND problems "\n  links: libz3d_softhost.so -> ${link}, .so.${SOVERSION} -> ${solink}")
        endif()
        execute_process(COMMAND readelf -d "${lib}.${VERSION}" OUTPUT_VARIABLE dynamic)
        if(NOT dynamic MATCHES "Library soname: \\[libz3d_softhost\\.so\\.${SOVERSION}\\]")
            string(APPEND problems "\n  SONAME is not libz3d_softhost.so.${SOVERSION}")
        endif()
    endif()
    if(problems)
        message(FATAL_ERROR "${label} (${root}):${problems}")
    endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")

install_into("--prefix" "${WORK_DIR}/prefix"
    ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix")
check_tree("--prefix" "${WORK_DIR}/prefix")
if(RENDER)
    # The renderer carries the RUNPATH the build chose (RUNPATH, empty for a
    # prefix the dynamic linker searches anyway) and no other.
    set(render "${WORK_DIR}/prefix/${BINDIR}/z3d-render")
    execute_process(COMMAND readelf -d "${render}" OUTPUT_VARIABLE dynamic)
    set(found_runpath "")
    if(dynamic MATCHES "\\((RPATH|RUNPATH)\\)[^[]*\\[([^]]*)\\]")
        set(found_runpath "${CMAKE_MATCH_2}")
    endif()
    if(NOT found_runpath STREQUAL RUNPATH)
        message(FATAL_ERROR "the installed z3d-render has the run-time path '${found_runpath}', not '${RUNPATH}'")
    endif()
    # Without a RUNPATH the library is found the way a system finds its
    # own; in this private prefix that is LD_LIBRARY_PATH.
    set(library_path "")
    if(RUNPATH STREQUAL "")
        set(library_path "LD_LIBRARY_PATH=${WORK_DIR}/prefix/${LIBDIR}")
    endif()
    # The installed renderer finds the installed provider by itself.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=Z3D_PROVIDER_PATH --unset=Z3D_PROVIDER ${library_path}
            "${render}" --seconds 0.2 -o "${WORK_DIR}/short.wav"
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${WORK_DIR}/short.wav")
        message(FATAL_ERROR "the installed z3d-render did not render with the installed provider (${rc}):\n${out}")
    endif()
endif()

install_into("DESTDIR" "${WORK_DIR}/stage"
    ${CMAKE_COMMAND} -E env "DESTDIR=${WORK_DIR}/stage" ${CMAKE_COMMAND} --install "${BUILD_DIR}")
check_tree("DESTDIR" "${WORK_DIR}/stage${CONFIGURED_PREFIX}")
file(GLOB outside LIST_DIRECTORIES true RELATIVE "${WORK_DIR}/stage" "${WORK_DIR}/stage/*")
string(REGEX MATCH "^/[^/]+" top "${CONFIGURED_PREFIX}")
string(SUBSTRING "${top}" 1 -1 top)
if(NOT outside STREQUAL top)
    message(FATAL_ERROR "DESTDIR: files outside the prefix: ${outside}")
endif()
