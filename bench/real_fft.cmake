# The active decoder's own real FFT against FFTW's estimated plans of the
# same length, both ways.
if(TARGET z3d_render_lib)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(BENCH_FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
    add_executable(bench_real_fft ${CMAKE_CURRENT_LIST_DIR}/bench_real_fft.cpp)
    target_compile_options(bench_real_fft PRIVATE ${Z3D_WARNINGS})
    target_link_libraries(bench_real_fft PRIVATE z3d_render_lib benchmark::benchmark PkgConfig::BENCH_FFTW3F)
endif()
