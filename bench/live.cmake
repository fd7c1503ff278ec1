# The host live: late blocks, lateness and CPU with an application thread
# that holds VEX_lock, and the latency table.
if(TARGET z3d_softhost)
    add_executable(bench_live ${CMAKE_CURRENT_LIST_DIR}/bench_live.cpp)
    target_compile_options(bench_live PRIVATE ${Z3D_WARNINGS})
    target_link_libraries(bench_live PRIVATE z3d_softhost)
endif()
