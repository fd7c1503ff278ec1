# Builds examples/minimal_host against an installed tree, with find_package
# (WAY=find_package) or with a plain compiler line from pkg-config
# (WAY=pkg_config), runs it with the provider found by name, and checks the
# WAV it writes. The tree is BUILD_DIR installed into WORK_DIR/prefix, or
# PREFIX when given: with SYSROOT, PREFIX is an unpacked package's /usr
# inside SYSROOT, whose pkg-config file names the system's folders.
cmake_minimum_required(VERSION 3.25)
function(run label)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${label} failed (${rc}):\n${ARGN}\n${out}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
if(NOT PREFIX)
    set(PREFIX "${WORK_DIR}/prefix")
    run("install" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}")
endif()
if(NOT CXX)
    set(CXX c++)
endif()
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(linker_flags UNIX_COMMAND "${LINKER_FLAGS}")
set(exe "${WORK_DIR}/build/minimal_host")

if(WAY STREQUAL "find_package")
    set(generator "")
    if(GENERATOR)
        set(generator -G "${GENERATOR}")
    endif()
    set(toolchain "")
    if(TOOLCHAIN)
        set(toolchain "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")  # a cross build's example is built for its target
    endif()
    run("configure" ${CMAKE_COMMAND} -S "${EXAMPLE}" -B "${WORK_DIR}/build" ${generator} ${toolchain}
        "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_CXX_COMPILER=${CXX}"
        "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
    run("build" ${CMAKE_COMMAND} --build "${WORK_DIR}/build")
    set(run_env "")  # CMake gives the program the library's folder as RUNPATH
elseif(WAY STREQUAL "pkg_config")
    file(GLOB pc_dirs LIST_DIRECTORIES true "${PREFIX}/lib/pkgconfig" "${PREFIX}/lib/*/pkgconfig" "${PREFIX}/${LIBDIR}/pkgconfig")
    list(REMOVE_DUPLICATES pc_dirs)
    string(REPLACE ";" ":" pc_path "${pc_dirs}")
    set(ENV{PKG_CONFIG_PATH} "${pc_path}")
    if(SYSROOT)
        set(ENV{PKG_CONFIG_SYSROOT_DIR} "${SYSROOT}")
    endif()
    run("pkg-config" pkg-config --cflags --libs z3d-softhost sndfile)
    string(STRIP "${run_output}" pc_flags)
    separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
    run("pkg-config variable" pkg-config --variable=libdir z3d-softhost)
    string(STRIP "${run_output}" libdir)
    # pkgconf puts the sysroot in front of the folder; pkg-config did not.
    if(SYSROOT AND NOT libdir MATCHES "^${SYSROOT}/")
        set(libdir "${SYSROOT}${libdir}")
    endif()
    file(MAKE_DIRECTORY "${WORK_DIR}/build")
    run("compile" ${CXX} ${cxx_flags} -std=c++20 "${EXAMPLE}/main.cpp" -o "${exe}" ${pc_flags} ${linker_flags})
    set(run_env "LD_LIBRARY_PATH=${libdir}")
else()
    message(FATAL_ERROR "WAY is find_package or pkg_config, not '${WAY}'")
endif()

set(wav "${WORK_DIR}/circle.wav")
run("minimal_host" ${CMAKE_COMMAND} -E env --unset=Z3D_PROVIDER_PATH ${run_env} "${exe}" "${wav}")
message(STATUS "${run_output}")

# 4 s of 16-bit stereo at 44100 Hz after a 44-byte header; not silent.
file(SIZE "${wav}" bytes)
if(NOT bytes EQUAL 705644)
    message(FATAL_ERROR "${wav}: ${bytes} bytes, not the 705644 of 4 s of 16-bit stereo at 44100 Hz")
endif()
file(READ "${wav}" middle OFFSET 352844 LIMIT 4096 HEX)
if(middle MATCHES "^0*$")
    message(FATAL_ERROR "${wav}: silent where the tone should sound")
endif()
