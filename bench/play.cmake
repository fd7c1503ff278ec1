# z3d-render --play against the offline render: CPU and wakeups.
if(TARGET z3d_render_lib AND Z3D_LIVE_PLAYBACK)
    add_executable(bench_play ${CMAKE_CURRENT_LIST_DIR}/bench_play.cpp)
    target_compile_options(bench_play PRIVATE ${Z3D_WARNINGS})
    target_link_libraries(bench_play PRIVATE z3d_render_lib)
    target_compile_definitions(bench_play PRIVATE Z3D_MODULE_PATH="$<TARGET_FILE:z3d_surround>")
    add_dependencies(bench_play z3d_surround)
endif()
