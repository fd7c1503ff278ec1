# The renderer's pipeline on long and busy work: plot cost, peak memory,
# scene reading (whole z3d-render processes and in process).
if(TARGET z3d_render_lib AND TARGET z3d-render)
    find_package(nlohmann_json REQUIRED)
    add_executable(bench_pipeline ${CMAKE_CURRENT_LIST_DIR}/bench_pipeline.cpp)
    target_compile_options(bench_pipeline PRIVATE ${Z3D_WARNINGS})
    target_link_libraries(bench_pipeline PRIVATE z3d_render_lib benchmark::benchmark nlohmann_json::nlohmann_json)
    target_compile_definitions(bench_pipeline PRIVATE Z3D_MODULE_PATH="$<TARGET_FILE:z3d_surround>"
                                                      Z3D_RENDER_PATH="$<TARGET_FILE:z3d-render>")
    add_dependencies(bench_pipeline z3d_surround z3d-render)
endif()
