# How RENDER finds its provider: a file name through Z3D_PROVIDER_PATH and
# the installed folder, a path with a slash as it is, and by default the
# module its build put in BUILD_DIR.
cmake_minimum_required(VERSION 3.25)
set(cases
    # what | --provider | Z3D_PROVIDER_PATH | exit status | text in the output
    "by name in the variable|z3d_surround.so|${BUILD_DIR}|0|"
    "by name, not in the variable|z3d_surround.so|${WORK_DIR}/none|1|'z3d_surround.so' not found (looked in ${WORK_DIR}/none, "
    "a slash path is not searched|./z3d_surround.so|${BUILD_DIR}|1|./z3d_surround.so: no such file"
    "default: the build's module|||0|")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures "")
foreach(c IN LISTS cases)
    string(REPLACE "|" ";" f "${c}")
    list(GET f 0 what)
    list(GET f 1 provider)
    list(GET f 2 path)
    list(GET f 3 status)
    list(GET f 4 text)
    set(args --seconds 0.2 -o "${WORK_DIR}/out.wav")
    if(provider)
        list(APPEND args --provider "${provider}")
    endif()
    set(env --unset=Z3D_PROVIDER --unset=Z3D_PROVIDER_PATH)
    if(path)
        list(APPEND env "Z3D_PROVIDER_PATH=${path}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} "${RENDER}" ${args}
        WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    string(FIND "${out}" "${text}" at)
    if(NOT rc EQUAL status OR at EQUAL -1)
        string(APPEND failures "\n${what}: exit ${rc} (wanted ${status}), output:\n${out}")
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "${failures}")
endif()
