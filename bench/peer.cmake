# The ring scene through the software host with the module and through
# OpenAL Soft's loopback device, in process and as whole processes
# (z3d-render against a small OpenAL Soft program).
if(TARGET z3d_softhost AND TARGET z3d-render)
    find_package(OpenAL REQUIRED)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(BENCH_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
    add_executable(bench_peer ${CMAKE_CURRENT_LIST_DIR}/bench_peer.cpp)
    target_compile_options(bench_peer PRIVATE ${Z3D_WARNINGS})
    target_include_directories(bench_peer PRIVATE ${OPENAL_INCLUDE_DIR}/..)
    target_link_libraries(bench_peer PRIVATE z3d_softhost benchmark::benchmark ${OPENAL_LIBRARY} PkgConfig::BENCH_SNDFILE)
    target_compile_definitions(bench_peer PRIVATE Z3D_MODULE_PATH="$<TARGET_FILE:z3d_surround>"
                                                  Z3D_RENDER_PATH="$<TARGET_FILE:z3d-render>")
    add_dependencies(bench_peer z3d_surround z3d-render)
endif()
