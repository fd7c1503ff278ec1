# The software host's mixer against plain summing of the same bytes.
if(TARGET z3d_softhost)
    add_executable(bench_softhost ${CMAKE_CURRENT_LIST_DIR}/bench_softhost.cpp)
    target_compile_options(bench_softhost PRIVATE ${Z3D_WARNINGS})
    target_link_libraries(bench_softhost PRIVATE z3d_softhost benchmark::benchmark)
    target_compile_definitions(bench_softhost PRIVATE Z3D_MODULE_PATH="$<TARGET_FILE:z3d_surround>")
    add_dependencies(bench_softhost z3d_surround)
endif()
