// The active decoder's own real FFT against a direct DFT worked in double,
// both ways, at every length the decoder uses and the smallest ones.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "real_fft.h"

using render::RealFft;

namespace {

// sum x[t] e^(sign 2 pi i k t / n), the exponent reduced to one period
// first so that the reference keeps double's precision at every length.
std::vector<std::complex<double>> direct_dft(const std::vector<std::complex<double>>& x, int sign) {
    const size_t n = x.size();
    std::vector<std::complex<double>> circle(n);
    for (size_t j = 0; j < n; ++j) {
        const double a = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
        circle[j] = {std::cos(a), sign * std::sin(a)};
    }
    std::vector<std::complex<double>> out(n);
    for (size_t k = 0; k < n; ++k) {
        std::complex<double> sum{};
        for (size_t t = 0; t < n; ++t) sum += x[t] * circle[k * t % n];
        out[k] = sum;
    }
    return out;
}

std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& s : v) s = d(gen);
    return v;
}

// Root-mean-square error over root-mean-square value: a float FFT's grows
// as the log of the length times float's epsilon.
double relative_error(const std::vector<std::complex<double>>& got, const std::vector<std::complex<double>>& want) {
    double err = 0.0, norm = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        err += std::norm(got[i] - want[i]);
        norm += std::norm(want[i]);
    }
    return std::sqrt(err / norm);
}

double bound(size_t n) { return 2.0 * std::log2(static_cast<double>(n)) * std::numeric_limits<float>::epsilon(); }

class RealFftLength : public ::testing::TestWithParam<size_t> {};

TEST_P(RealFftLength, ForwardMatchesTheDirectTransform) {
    const size_t n = GetParam();
    RealFft fft(n);
    ASSERT_EQ(fft.bins(), n / 2 + 1);
    const std::vector<float> x = noise(n, 7);
    std::vector<std::complex<float>> spectrum(fft.bins());
    fft.forward(x.data(), spectrum.data());
    std::vector<std::complex<double>> in(x.begin(), x.end());
    const std::vector<std::complex<double>> want = direct_dft(in, -1);
    std::vector<std::complex<double>> got(spectrum.begin(), spectrum.end());
    EXPECT_LT(relative_error(got, {want.begin(), want.begin() + static_cast<std::ptrdiff_t>(fft.bins())}), bound(n));
    // A real signal's first and middle bins are real.
    EXPECT_EQ(spectrum[0].imag(), 0.0f);
    EXPECT_EQ(spectrum[n / 2].imag(), 0.0f);
}

TEST_P(RealFftLength, InverseMatchesTheDirectTransformScaledByTheLength) {
    const size_t n = GetParam();
    RealFft fft(n);
    // Any bins, the first and middle ones with imaginary parts the inverse
    // must leave out (as if the spectrum were a real signal's).
    const std::vector<float> values = noise(2 * fft.bins(), 11);
    std::vector<std::complex<float>> spectrum(fft.bins());
    for (size_t k = 0; k < fft.bins(); ++k) spectrum[k] = {values[2 * k], values[2 * k + 1]};
    std::vector<std::complex<double>> whole(n);
    for (size_t k = 0; k < n; ++k) {
        whole[k] = k <= n / 2 ? std::complex<double>(spectrum[k]) : std::conj(std::complex<double>(spectrum[n - k]));
    }
    whole[0].imag(0.0);
    whole[n / 2].imag(0.0);
    const std::vector<std::complex<double>> want = direct_dft(whole, +1);
    std::vector<float> time(n);
    fft.inverse(spectrum.data(), time.data());
    std::vector<std::complex<double>> got(time.begin(), time.end());
    EXPECT_LT(relative_error(got, want), bound(n));
}

TEST_P(RealFftLength, ThereAndBackGivesTheSamplesTimesTheLength) {
    const size_t n = GetParam();
    RealFft fft(n);
    const std::vector<float> x = noise(n, 3);
    std::vector<std::complex<float>> spectrum(fft.bins());
    std::vector<float> back(n);
    fft.forward(x.data(), spectrum.data());
    fft.inverse(spectrum.data(), back.data());
    std::vector<std::complex<double>> got(n), want(n);
    for (size_t t = 0; t < n; ++t) {
        got[t] = back[t] / static_cast<double>(n);
        want[t] = x[t];
    }
    EXPECT_LT(relative_error(got, want), bound(n));
    // And again, the same bits: nothing of the last call is left behind.
    std::vector<float> again(n);
    fft.forward(x.data(), spectrum.data());
    fft.inverse(spectrum.data(), again.data());
    EXPECT_EQ(again, back);
}

// The decoder's lengths (8 kHz to 96 kHz, and the limits it clamps to) and
// the smallest, where the stages are fewest.
INSTANTIATE_TEST_SUITE_P(Lengths, RealFftLength, ::testing::Values(4, 8, 16, 32, 64, 256, 512, 1024, 2048, 4096, 16384),
                         [](const auto& info) { return std::to_string(info.param); });

TEST(RealFft, OneToneLandsInItsBinAlone) {
    const size_t n = 1024;
    RealFft fft(n);
    for (size_t bin : {size_t{1}, size_t{100}, n / 4, n / 2 - 1}) {
        std::vector<float> x(n);
        for (size_t t = 0; t < n; ++t) {
            x[t] = static_cast<float>(std::cos(2.0 * std::numbers::pi * static_cast<double>(bin * t % n) / n));
        }
        std::vector<std::complex<float>> spectrum(fft.bins());
        fft.forward(x.data(), spectrum.data());
        for (size_t k = 0; k < fft.bins(); ++k) {
            const double want = k == bin ? n / 2.0 : 0.0;
            EXPECT_NEAR(std::abs(spectrum[k]), want, 1e-3) << "tone in bin " << bin << ", bin " << k;
        }
    }
}

TEST(RealFft, LengthsOtherThanPowersOfTwoInRangeAreRefusedByName) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{1000}, size_t{1536}, RealFft::MAX_SIZE * 2}) {
        try {
            RealFft fft(n);
            ADD_FAILURE() << n << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("real FFT of " + std::to_string(n) + " samples"), std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("power of two"), std::string::npos) << e.what();
        }
    }
}

TEST(RealFft, TheUnitCircleIsExactAtQuarterTurnsAndWithinDoublesPlaceElsewhere) {
    const size_t n = 16384;
    const std::complex<double> quarters[] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (size_t q = 0; q < 4; ++q) {
        EXPECT_EQ(render::unit_circle(q * n / 4, n), quarters[q]);
        EXPECT_EQ(render::unit_circle(q, 4), quarters[q]);
    }
    double worst = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double a = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        worst = std::max(worst, std::abs(render::unit_circle(k, n) - std::complex<double>(std::cos(a), std::sin(a))));
    }
    EXPECT_LT(worst, 1e-14);
}

} // namespace
