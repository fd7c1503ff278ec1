// Helpers for the software host's tests: signals, measurements and a feeder
// that keeps one 2D sample streaming from a long source.
#ifndef SOFTHOST_TEST_SUPPORT_H
#define SOFTHOST_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/host_api.h"
#include "softhost/softhost.h"

namespace sht {

constexpr double kPi = 3.14159265358979323846;

// Interleaved stereo 16-bit frames.
using Frames = std::vector<int16_t>;

inline Frames stereo_sine(double hz, double rate, size_t frames, double amplitude) {
    Frames out(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * hz * static_cast<double>(i) / rate)));
        out[2 * i] = v;
        out[2 * i + 1] = v;
    }
    return out;
}

inline Frames constant(size_t frames, int16_t left, int16_t right) {
    Frames out(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        out[2 * i] = left;
        out[2 * i + 1] = right;
    }
    return out;
}

inline std::vector<double> channel(const Frames& f, int c, size_t from = 0) {
    std::vector<double> out;
    for (size_t i = from; 2 * i + 1 < f.size(); ++i) out.push_back(f[2 * i + static_cast<size_t>(c)]);
    return out;
}

inline double rms(const std::vector<double>& x) {
    double s = 0;
    for (double v : x) s += v * v;
    return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size()));
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

// The largest difference between two renders of one length, in 16-bit
// steps (INT32_MAX if their lengths differ).
inline int32_t largest_difference(const Frames& a, const Frames& b) {
    if (a.size() != b.size()) return INT32_MAX;
    int32_t largest = 0;
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(int32_t{a[i]} - int32_t{b[i]}));
    return largest;
}

// Frequency from the first and last upward zero crossing, each placed by
// linear interpolation between its two neighbours.
inline double measured_frequency(const std::vector<double>& x, double rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t = static_cast<double>(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) * rate / (last - first);
}

// The best-fit sine at hz plus DC: its amplitude, and the residual
// (everything else: distortion, images, aliases and noise) relative to the
// sine, in dB.
struct SineFit {
    double amplitude = 0;
    double residual_db = 0;
};

inline SineFit fit_sine(const std::vector<double>& x, double hz, double rate) {
    double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, xs = 0, xc = 0, x1 = 0;
    const double n = static_cast<double>(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * kPi * hz * static_cast<double>(i) / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s; sc += s * c; cc += c * c; s1 += s; c1 += c;
        xs += x[i] * s; xc += x[i] * c; x1 += x[i];
    }
    // Normal equations of x ~ a sin + b cos + d, solved by Cramer's rule.
    const double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, n}};
    const double r[3] = {xs, xc, x1};
    auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    double coef[3];
    const double d = det(m);
    for (int k = 0; k < 3; ++k) {
        double mk[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) mk[i][j] = j == k ? r[i] : m[i][j];
        coef[k] = det(mk) / d;
    }
    double fit = 0, residual = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * kPi * hz * static_cast<double>(i) / rate;
        const double s = coef[0] * std::sin(w) + coef[1] * std::cos(w);
        fit += s * s;
        const double e = x[i] - s - coef[2];
        residual += e * e;
    }
    return {std::hypot(coef[0], coef[1]), 10.0 * std::log10(residual / fit)};
}

// Distortion plus noise of a sine at hz, in dB (see fit_sine).
inline double distortion_db(const std::vector<double>& x, double hz, double rate) {
    return fit_sine(x, hz, rate).residual_db;
}

// The largest step between neighbouring values of x[from, to).
inline double largest_step(const std::vector<double>& x, size_t from, size_t to) {
    double worst = 0;
    for (size_t i = from + 1; i < to && i < x.size(); ++i) worst = std::max(worst, std::abs(x[i] - x[i - 1]));
    return worst;
}

// The loudest component between lo and hi Hz of x[from, from + n), in dB
// relative to a full-scale sine (a Hann-windowed DFT, bin by bin).
inline double band_peak_dbfs(const std::vector<double>& x, size_t from, size_t n, double lo, double hi, double rate) {
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i)
        w[i] = x[from + i] * (0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(n)));
    double loudest = 0;
    const auto first = static_cast<size_t>(std::ceil(lo * static_cast<double>(n) / rate));
    const auto last = static_cast<size_t>(std::floor(hi * static_cast<double>(n) / rate));
    for (size_t k = first; k <= last; ++k) {
        // The bin's phasor turns by a fixed angle per sample: a rotation
        // keeps the sums cheap.
        const double a = 2 * kPi * static_cast<double>(k) / static_cast<double>(n);
        const double cr = std::cos(a), ci = std::sin(a);
        double re = 0, im = 0, pr = 1, pi = 0;
        for (size_t i = 0; i < n; ++i) {
            re += w[i] * pr;
            im -= w[i] * pi;
            const double nr = pr * cr - pi * ci;
            pi = pr * ci + pi * cr;
            pr = nr;
        }
        loudest = std::max(loudest, std::hypot(re, im));
    }
    // A sine of amplitude A peaks at A n / 4 through the Hann window.
    return db(std::max(loudest, 1e-300) / (32768.0 * static_cast<double>(n) / 4.0));
}

// Keeps one 16-bit stereo 2D sample fed from `source` (looped), in halves
// of `half_frames` frames of host-locked memory.
class Feeder {
public:
    Feeder(HostSample sample, Frames source, size_t half_frames) : sample_(sample), source_(std::move(source)), half_(half_frames) {
        for (auto& m : memory_) {
            m = static_cast<int16_t*>(VEX_mem_alloc_lock(static_cast<uint32_t>(half_ * 4)));
            EXPECT_NE(m, nullptr);
        }
    }
    ~Feeder() {
        VEX_end_sample(sample_);
        for (auto* m : memory_) VEX_mem_free_lock(m);
    }
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    // Loads every half the host asks for.
    void pump() {
        for (int32_t ready = VEX_sample_buffer_ready(sample_); ready >= 0; ready = VEX_sample_buffer_ready(sample_)) {
            int16_t* m = memory_[ready];
            for (size_t i = 0; i < 2 * half_; ++i) {
                m[i] = source_[next_];
                next_ = (next_ + 1) % source_.size();
            }
            VEX_load_sample_buffer(sample_, ready, m, static_cast<uint32_t>(half_ * 4));
        }
    }

private:
    HostSample sample_;
    Frames source_;
    size_t half_;
    size_t next_ = 0;
    int16_t* memory_[2] = {nullptr, nullptr};
};

// Renders `frames` in chunks, calling pump() before each.
template <class Pump>
Frames render_pumped(softhost::Host& host, size_t frames, size_t chunk, Pump&& pump) {
    Frames out;
    out.reserve(2 * frames);
    while (frames > 0) {
        const size_t n = std::min(frames, chunk);
        pump();
        const Frames part = host.render(n);
        out.insert(out.end(), part.begin(), part.end());
        frames -= n;
    }
    return out;
}

// A host whose output frame i is the mix of frame i, rounded: without the
// limiter and its look-ahead, and without dither, for tests of the mixing
// laws frame by frame.
inline softhost::Config exact_config() {
    softhost::Config config;
    config.limiter = false;
    config.dither = softhost::Dither::none;
    return config;
}

// A fresh 16-bit stereo 2D sample of the open driver.
inline HostSample new_sample() {
    const HostSample s = VEX_allocate_sample_handle(VEX_primary_digital_driver(0));
    EXPECT_NE(s, 0u);
    VEX_init_sample(s);
    return s;
}

} // namespace sht

#endif // SOFTHOST_TEST_SUPPORT_H
