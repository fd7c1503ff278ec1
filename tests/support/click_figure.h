// How loud a tick is, read from rendered audio in the time domain: the
// whole render band-passed to 1-10 kHz without phase shift, and the largest
// sample of that near an event, in dB under the render's peak sample. A
// tick spreads over hundreds of bins of a spectrum, so a single bin reads it
// far too low; its peak in time does not.
//
// The band-pass is an 8th-order Butterworth high-pass at the low edge and an
// 8th-order Butterworth low-pass at the high edge, run forwards and then
// backwards (zero phase; each edge 6 dB down, the passband flat within
// 0.5 dB from 1.2 to 8.3 kHz). It needs no library, so every build of the
// tests (32-bit and cross builds included) measures the same way.
#ifndef Z3D_TESTS_CLICK_FIGURE_H
#define Z3D_TESTS_CLICK_FIGURE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace click {

constexpr double kPi = 3.14159265358979323846;

// One second-order section, direct form II transposed, in doubles.
struct Biquad {
    double b0, b1, b2, a1, a2;  // a0 normalised to 1
    void run(std::vector<double>& x) const {
        double s1 = 0, s2 = 0;
        for (double& v : x) {
            const double in = v;
            const double out = b0 * in + s1;
            s1 = b1 * in - a1 * out + s2;
            s2 = b2 * in - a2 * out;
            v = out;
        }
    }
};

// The four sections of an 8th-order Butterworth high- or low-pass at hz
// (bilinear transform, warped at hz).
inline std::array<Biquad, 4> butterworth8(double hz, double rate, bool high) {
    std::array<Biquad, 4> sections{};
    const double w = 2 * kPi * hz / rate;
    const double cw = std::cos(w), sw = std::sin(w);
    for (int k = 1; k <= 4; ++k) {
        const double q = 1.0 / (2.0 * std::sin((2.0 * k - 1.0) * kPi / 16.0));
        const double alpha = sw / (2 * q);
        const double a0 = 1 + alpha;
        const double b1 = high ? -(1 + cw) : 1 - cw;
        const double b0 = high ? (1 + cw) / 2 : (1 - cw) / 2;
        sections[static_cast<size_t>(k - 1)] = {b0 / a0, b1 / a0, b0 / a0, -2 * cw / a0, (1 - alpha) / a0};
    }
    return sections;
}

// x band-passed to [lo, hi] Hz, forwards and backwards.
inline std::vector<double> band_pass(std::vector<double> x, double lo, double hi, double rate) {
    const std::array<Biquad, 4> high = butterworth8(lo, rate, true);
    const std::array<Biquad, 4> low = butterworth8(std::min(hi, 0.45 * rate), rate, false);
    for (int pass = 0; pass < 2; ++pass) {
        for (const Biquad& s : high) s.run(x);
        for (const Biquad& s : low) s.run(x);
        std::reverse(x.begin(), x.end());
    }
    return x;
}

inline double to_db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-300)); }

// The largest |x[i]| for i in [at - reach, at + reach].
inline double peak_near(const std::vector<double>& x, size_t at, size_t reach) {
    double peak = 0;
    const size_t from = at > reach ? at - reach : 0;
    for (size_t i = from; i <= at + reach && i < x.size(); ++i) peak = std::max(peak, std::abs(x[i]));
    return peak;
}

inline double peak_of(const std::vector<double>& x) { return peak_near(x, 0, x.size()); }

// The largest step between neighbouring values of x within `reach` of `at`.
inline double step_near(const std::vector<double>& x, size_t at, size_t reach) {
    double worst = 0;
    const size_t from = at > reach ? at - reach : 0;
    for (size_t i = from + 1; i <= at + reach && i < x.size(); ++i) worst = std::max(worst, std::abs(x[i] - x[i - 1]));
    return worst;
}

// The figures of a render's channels at one event (frame `at`), within
// 50 ms of it: the 1-10 kHz band's largest sample in dB under the render's
// peak sample (larger is cleaner) and in dBFS (full scale 32768), and the
// largest step between neighbouring samples in dB over `own_step` (a
// signal's own largest step; 0 leaves it out).
struct Figure {
    double band_under_peak = 1e9;  // dB, the worst channel
    double band_dbfs = -1e9;       // dB, the worst channel
    double step_db = -1e9;         // dB over own_step, the worst channel
};

class Measure {
public:
    // `channels`: each channel of the render, whole.
    Measure(const std::vector<std::vector<double>>& channels, double rate, double lo = 1000, double hi = 10000)
        : channels_(channels), rate_(rate) {
        for (const auto& x : channels_) {
            peak_ = std::max(peak_, peak_of(x));
            banded_.push_back(band_pass(x, lo, hi, rate));
        }
    }

    Figure at(size_t frame, double own_step = 0, double reach_seconds = 0.05) const {
        const size_t reach = static_cast<size_t>(std::lround(reach_seconds * rate_));
        Figure f;
        for (size_t c = 0; c < channels_.size(); ++c) {
            const double band = peak_near(banded_[c], frame, reach);
            f.band_under_peak = std::min(f.band_under_peak, to_db(peak_ / std::max(band, 1e-300)));
            f.band_dbfs = std::max(f.band_dbfs, to_db(band / 32768.0));
            if (own_step > 0) f.step_db = std::max(f.step_db, to_db(step_near(channels_[c], frame, reach) / own_step));
        }
        return f;
    }

    // The band's largest sample over [from, to) in dBFS, the worst channel.
    double band_dbfs_over(size_t from, size_t to) const {
        double worst = 0;
        for (const auto& b : banded_)
            for (size_t i = from; i < to && i < b.size(); ++i) worst = std::max(worst, std::abs(b[i]));
        return to_db(worst / 32768.0);
    }

    double peak() const { return peak_; }

private:
    std::vector<std::vector<double>> channels_;
    std::vector<std::vector<double>> banded_;
    double rate_;
    double peak_ = 0;
};

} // namespace click

#endif // Z3D_TESTS_CLICK_FIGURE_H
