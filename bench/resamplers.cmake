# The host's resamplers (its internal class, compiled in as the library
# compiles it) against libsoxr and libspeexdsp. Either library may be
# missing: the benchmark then says so and leaves it out.
if(TARGET z3d_softhost)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(BENCH_FFTW3 REQUIRED IMPORTED_TARGET fftw3)
    pkg_check_modules(BENCH_SOXR QUIET IMPORTED_TARGET soxr)
    pkg_check_modules(BENCH_SPEEXDSP QUIET IMPORTED_TARGET speexdsp)
    add_executable(bench_resamplers ${CMAKE_CURRENT_LIST_DIR}/bench_resamplers.cpp
        ${PROJECT_SOURCE_DIR}/softhost/src/resampler.cpp ${PROJECT_SOURCE_DIR}/softhost/src/mix_kernels.cpp
        ${PROJECT_SOURCE_DIR}/softhost/src/simd.cpp)
    # The same bytes as the library's build of the resampler: no fused multiply-add.
    target_compile_options(bench_resamplers PRIVATE ${Z3D_WARNINGS} ${Z3D_SAME_ARITHMETIC})
    target_include_directories(bench_resamplers PRIVATE ${PROJECT_SOURCE_DIR}/softhost/src)
    target_link_libraries(bench_resamplers PRIVATE z3d_softhost benchmark::benchmark PkgConfig::BENCH_FFTW3)
    if(BENCH_SOXR_FOUND)
        target_link_libraries(bench_resamplers PRIVATE PkgConfig::BENCH_SOXR)
        target_compile_definitions(bench_resamplers PRIVATE Z3D_HAVE_SOXR=1)
    else()
        message(STATUS "bench_resamplers: libsoxr not found (libsoxr-dev); compared without it")
    endif()
    if(BENCH_SPEEXDSP_FOUND)
        target_link_libraries(bench_resamplers PRIVATE PkgConfig::BENCH_SPEEXDSP)
        target_compile_definitions(bench_resamplers PRIVATE Z3D_HAVE_SPEEXDSP=1)
    else()
        message(STATUS "bench_resamplers: libspeexdsp not found (libspeexdsp-dev); compared without it")
    endif()
endif()
