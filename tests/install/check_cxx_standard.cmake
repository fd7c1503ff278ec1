# A C++14 program against an installed tree: CMake compiles it as C++17
# (the host target requires it), and with a compiler CMake knows to lack
# C++17 it stops with its own message instead of the compiler failing inside
# softhost.h.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install failed:\n${out}")
endif()

# case: pretend | configure and build succeed | what the output must show
set(cases
    "OFF|ON|-std=c\\+\\+17"
    "ON|OFF|cxx_std_17")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 pretend)
    list(GET case 1 succeeds)
    list(GET case 2 expected)
    set(build "${WORK_DIR}/build-${pretend}")
    execute_process(COMMAND ${CMAKE_COMMAND} -S "${CONSUMER}" -B "${build}" -G "${GENERATOR}"
            "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" -DPRETEND_NO_CXX17=${pretend}
            "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(rc EQUAL 0)
        execute_process(COMMAND ${CMAKE_COMMAND} --build "${build}"
            RESULT_VARIABLE rc OUTPUT_VARIABLE build_out ERROR_VARIABLE build_out)
        string(APPEND out "${build_out}")
        if(EXISTS "${build}/compile_commands.json")
            file(READ "${build}/compile_commands.json" commands)
            string(APPEND out "${commands}")
        endif()
    endif()
    if(succeeds AND NOT rc EQUAL 0)
        message(FATAL_ERROR "a C++14 consumer did not build (${rc}):\n${out}")
    endif()
    if(NOT succeeds AND rc EQUAL 0)
        message(FATAL_ERROR "a consumer whose compiler lacks C++17 configured and built:\n${out}")
    endif()
    if(NOT out MATCHES "${expected}")
        message(FATAL_ERROR "the consumer's output (pretend no C++17: ${pretend}) does not show '${expected}':\n${out}")
    endif()
    if(out MATCHES "string_view. (has not been|is not a member)")
        message(FATAL_ERROR "the compiler failed inside softhost.h instead of CMake telling:\n${out}")
    endif()
endforeach()
