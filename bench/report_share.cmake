# The report's own cost (scene reading, steering table, levels) beside a
# whole run of the ring scene.
if(TARGET z3d_render_lib)
    add_executable(bench_report_share ${CMAKE_CURRENT_LIST_DIR}/bench_report_share.cpp)
    target_compile_options(bench_report_share PRIVATE ${Z3D_WARNINGS})
    target_link_libraries(bench_report_share PRIVATE z3d_render_lib benchmark::benchmark)
    target_compile_definitions(bench_report_share PRIVATE Z3D_MODULE_PATH="$<TARGET_FILE:z3d_surround>")
    add_dependencies(bench_report_share z3d_surround)
endif()
