# The band-limited law's kernel: a source's two streams voice by voice
# against in one pass.
if(TARGET z3d_softhost)
    add_executable(bench_band_limited_pair ${CMAKE_CURRENT_LIST_DIR}/bench_band_limited_pair.cpp
        ${PROJECT_SOURCE_DIR}/softhost/src/resampler.cpp ${PROJECT_SOURCE_DIR}/softhost/src/mix_kernels.cpp
        ${PROJECT_SOURCE_DIR}/softhost/src/simd.cpp)
    target_compile_options(bench_band_limited_pair PRIVATE ${Z3D_WARNINGS} ${Z3D_SAME_ARITHMETIC})
    target_include_directories(bench_band_limited_pair PRIVATE ${PROJECT_SOURCE_DIR}/softhost/src)
    target_link_libraries(bench_band_limited_pair PRIVATE z3d_softhost benchmark::benchmark)
endif()
