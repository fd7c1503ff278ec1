// The active decoder's real FFT (forward then inverse, as it runs them) beside
// FFTW's, planned by estimate as the decoder planned them before, at the
// lengths the decoder uses: 256 (8 kHz), 1024 (44.1 and 48 kHz), 2048 (96 kHz).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "real_fft.h"

namespace {

// Both the benchmark registration and the ratio names in main are built from this list, so a
// length added here reaches both.
constexpr size_t LENGTHS[] = {256, 1024, 2048};

std::vector<float> signal(size_t n) {
    std::vector<float> x(n);
    // 0.37 radians a sample is a period of about 17 samples, so 256 samples hold about 15.1 cycles
    // rather than a whole number, and the energy spreads over many bins.
    for (size_t t = 0; t < n; ++t) x[t] = static_cast<float>(std::sin(0.37 * static_cast<double>(t)) * 3000.0);
    return x;
}

void BM_Fftw(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    float* time = fftwf_alloc_real(n);
    // A real transform of n samples has n / 2 + 1 distinct bins, 129 for 256.
    fftwf_complex* freq = fftwf_alloc_complex(n / 2 + 1);
    const fftwf_plan forward = fftwf_plan_dft_r2c_1d(static_cast<int>(n), time, freq, FFTW_ESTIMATE);
    const fftwf_plan inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(n), freq, time, FFTW_ESTIMATE);
    const std::vector<float> x = signal(n);
    for (auto _ : state) {
        // Refilled every pass because FFTW's inverse is unscaled: a round trip multiplies the
        // samples by n, and repeated passes over the same buffer would soon overflow a float.
        std::copy(x.begin(), x.end(), time);
        fftwf_execute(forward);
        fftwf_execute(inverse);
        benchmark::DoNotOptimize(time[n / 3]);
    }
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(time);
    fftwf_free(freq);
}

void BM_RealFft(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    render::RealFft fft(n);
    std::vector<float> time(n);
    std::vector<std::complex<float>> freq(fft.bins());
    const std::vector<float> x = signal(n);
    for (auto _ : state) {
        // The same copy as in BM_Fftw, so its cost weighs equally on both sides of the ratio.
        std::copy(x.begin(), x.end(), time.begin());
        fft.forward(time.data(), freq.data());
        fft.inverse(freq.data(), time.data());
        benchmark::DoNotOptimize(time[n / 3]);
    }
}

// Alternated, so that a busy spell of the machine falls on both.
void lengths(benchmark::internal::Benchmark* b) {
    for (size_t n : LENGTHS) b->Arg(static_cast<int64_t>(n));
}
BENCHMARK(BM_Fftw)->Apply(lengths);
BENCHMARK(BM_RealFft)->Apply(lengths);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    z3d_bench::RatioReporter reporter("the decoder's real FFT / FFTW's estimated plan, forward and inverse (bar: ~2x):");
    for (size_t n : LENGTHS) {
        // Must match the name the library gives a run with one argument, such as "BM_RealFft/256".
        const std::string arg = "/" + std::to_string(n);
        reporter.ratio("length " + std::to_string(n), "BM_RealFft" + arg, "BM_Fftw" + arg);
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
