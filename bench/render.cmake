# What the renderer's listening outputs (active decode and headphone render)
# cost beside the render of a busy scene they are made from.
if(TARGET z3d_render_lib)
    add_executable(bench_render ${CMAKE_CURRENT_LIST_DIR}/bench_render.cpp)
    target_compile_options(bench_render PRIVATE ${Z3D_WARNINGS})
    target_link_libraries(bench_render PRIVATE z3d_render_lib benchmark::benchmark)
    target_compile_definitions(bench_render PRIVATE Z3D_MODULE_PATH="$<TARGET_FILE:z3d_surround>")
    add_dependencies(bench_render z3d_surround)
endif()
