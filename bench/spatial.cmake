# The spatial mixer and the stream service against the recording host with
# its log off, so that host calls cost next to nothing.
if(TARGET z3d_recording_host)
    add_executable(bench_spatial ${CMAKE_CURRENT_LIST_DIR}/bench_spatial.cpp)
    target_compile_options(bench_spatial PRIVATE ${Z3D_WARNINGS})
    target_link_libraries(bench_spatial PRIVATE z3d_core z3d_recording_host benchmark::benchmark)
endif()
