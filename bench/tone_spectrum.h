// Measures of a resampled tone: the largest spectral line other than the
// tone (an image, an alias, or the floor where there is none), and the
// tone's amplitude by a least-squares fit.
#ifndef Z3D_BENCH_TONE_SPECTRUM_H
#define Z3D_BENCH_TONE_SPECTRUM_H

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

namespace z3d_bench {

constexpr double kPi = 3.14159265358979323846;

inline double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 200; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

struct Spur {
    double db = 0;  // relative to the tone
    double hz = 0;
};

// The strongest line of x outside `guard_hz` of the tone at `tone_hz`. A
// Kaiser window of beta 24 leaks nothing above -200 dB beyond about 8 bins,
// so even a resampler good to its floats shows its own lines.
inline Spur largest_spur(const std::vector<float>& x, double tone_hz, double rate, double guard_hz = 40) {
    const size_t n = x.size();
    if (n < 1024) throw std::invalid_argument("a spectrum needs at least 1024 frames");
    std::unique_ptr<double, decltype(&fftw_free)> in(fftw_alloc_real(n), &fftw_free);
    std::unique_ptr<fftw_complex, decltype(&fftw_free)> out(fftw_alloc_complex(n / 2 + 1), &fftw_free);
    if (!in || !out) throw std::bad_alloc();
    constexpr double kBeta = 24.0;
    const double norm = bessel_i0(kBeta);
    for (size_t i = 0; i < n; ++i) {
        const double r = 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1.0;
        in.get()[i] = static_cast<double>(x[i]) * bessel_i0(kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
    }
    const fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.get(), out.get(), FFTW_ESTIMATE);
    if (!plan) throw std::runtime_error("FFTW made no plan");
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    const double bin_hz = rate / static_cast<double>(n);
    double tone = 0, spur = 0;
    size_t spur_bin = 0;
    for (size_t k = 0; k <= n / 2; ++k) {
        const double m = std::hypot(out.get()[k][0], out.get()[k][1]);
        if (std::fabs(static_cast<double>(k) * bin_hz - tone_hz) <= guard_hz) {
            tone = std::max(tone, m);
        } else if (m > spur) {
            spur = m;
            spur_bin = k;
        }
    }
    if (!(tone > 0)) throw std::runtime_error("the tone is not there to measure against");
    return {20.0 * std::log10(std::max(spur, 1e-300) / tone), static_cast<double>(spur_bin) * bin_hz};
}

// The amplitude of the best fit a sin + b cos + c at `hz`.
inline double fitted_amplitude(const std::vector<float>& x, double hz, double rate) {
    double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, xs = 0, xc = 0, x1 = 0;
    const double n = static_cast<double>(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * kPi * hz * static_cast<double>(i) / rate;
        const double s = std::sin(w), c = std::cos(w), v = x[i];
        ss += s * s;
        sc += s * c;
        cc += c * c;
        s1 += s;
        c1 += c;
        xs += v * s;
        xc += v * c;
        x1 += v;
    }
    // The normal equations, by Cramer's rule.
    const double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, n}};
    const double r[3] = {xs, xc, x1};
    auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det(m);
    if (!(std::fabs(d) > 0)) throw std::runtime_error("a sine fit needs more than a few frames");
    double coef[2];
    for (int k = 0; k < 2; ++k) {
        double mk[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) mk[i][j] = j == k ? r[i] : m[i][j];
        coef[k] = det(mk) / d;
    }
    return std::hypot(coef[0], coef[1]);
}

} // namespace z3d_bench

#endif // Z3D_BENCH_TONE_SPECTRUM_H
