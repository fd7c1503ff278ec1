# The surround encoder against a plain copy of the same output bytes.
if(TARGET z3d_recording_host)
    add_executable(bench_encoder ${CMAKE_CURRENT_LIST_DIR}/bench_encoder.cpp)
    target_compile_options(bench_encoder PRIVATE ${Z3D_WARNINGS})
    target_link_libraries(bench_encoder PRIVATE z3d_core z3d_recording_host benchmark::benchmark)
endif()
