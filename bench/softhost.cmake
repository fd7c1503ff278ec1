# The software host's mixer against plain summing of the same bytes.
if(TARGET z3d_softhost)
    # The output stage's loops are measured on their own: their sources, with
    # the host's arithmetic.
    add_executable(bench_softhost ${CMAKE_CURRENT_LIST_DIR}/bench_softhost.cpp
        ${PROJECT_SOURCE_DIR}/softhost/src/mix_kernels.cpp ${PROJECT_SOURCE_DIR}/softhost/src/simd.cpp
        ${PROJECT_SOURCE_DIR}/softhost/src/limiter.cpp ${PROJECT_SOURCE_DIR}/softhost/src/peak.cpp)
    target_compile_options(bench_softhost PRIVATE ${Z3D_WARNINGS} ${Z3D_SAME_ARITHMETIC})
    target_include_directories(bench_softhost PRIVATE ${PROJECT_SOURCE_DIR}/softhost/src)
    target_link_libraries(bench_softhost PRIVATE z3d_softhost benchmark::benchmark)
    target_compile_definitions(bench_softhost PRIVATE Z3D_MODULE_PATH="$<TARGET_FILE:z3d_surround>")
    add_dependencies(bench_softhost z3d_surround)
endif()
