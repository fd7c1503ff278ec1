/*
 * Turns a scene into figures a test can compare. JSON is rendered to interleaved 16-bit stereo,
 * which can then be decoded into several channels of floats. The measuring functions reduce such
 * floats to a level, band powers or a time offset between the ears. They keep no state between
 * calls and take frame ranges as [from, to), which must lie inside the buffer because the samples
 * are read without a bounds check.
 */
#include "listening.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fftw3.h>

#include "scene.h"

namespace listening {

Heard render_scene(const std::string& json) {
    render::Scene scene = render::parse_scene(json, "test.json", ".");
    render::load_sounds(scene);
    render::PlayOptions options;
    options.provider = Z3D_MODULE_PATH;
    Heard h;
    // n counts frames, so each call appends 2 * n samples. The lambda holds h by reference, so h
    // must stay alive until play_scene returns.
    options.audio.push_back([&h](const int16_t* d, size_t n) { h.stereo.insert(h.stereo.end(), d, d + 2 * n); });
    h.rate = render::play_scene(scene, options).rate;
    return h;
}

std::string noise_at(double x, double z, int rear_advance, double min_distance) {
    return R"({"duration": 1.0, "rate": 44100, "preferences": {"Rear advance samples": )" +
           std::to_string(rear_advance) +
           R"(}, "sources": [{"sound": {"type": "noise", "seed": 7, "duration": 0.9, "rate": 44100},
               "distances": {"min": )" +
           std::to_string(min_distance) + R"(}, "position": [)" + std::to_string(x) + ", 0, " + std::to_string(z) +
           "]}]}";
}

std::vector<float> decode(const Heard& r, render::DecodeMode mode, render::DecodeLayout layout,
                          size_t block) {
    render::MatrixDecoder decoder(r.rate, mode, layout);
    const size_t channels = static_cast<size_t>(decoder.channels());
    // The decoder lags by latency() frames: decoded that much longer, with
    // silence after the end, and the lag cut off, frame n is frame n's decode.
    const size_t lag = decoder.latency();
    std::vector<int16_t> stereo = r.stereo;
    // The size counts samples, two per frame: a lag of 100 frames adds 200 zeros.
    stereo.resize(stereo.size() + 2 * lag, 0);
    const size_t frames = stereo.size() / 2;
    std::vector<float> out(frames * channels);
    // The last block may be short: 2500 frames in blocks of 1024 go as 1024, 1024 and 452. A block
    // of 0 would never advance.
    for (size_t i = 0; i < frames; i += block) {
        const size_t n = std::min(block, frames - i);
        decoder.process(stereo.data() + 2 * i, n, out.data() + channels * i);
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(channels * lag));
    return out;
}

double level_db(const std::vector<float>& interleaved, size_t channels, size_t channel, size_t from, size_t to,
                double full_scale) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double v = interleaved[i * channels + channel] / full_scale;
        sum += v * v;
    }
    // An empty range divides by 1 and ends at the -150 dB floor. A constant at half of full scale
    // has a mean square of 0.25, about -6 dB.
    const double ms = sum / static_cast<double>(std::max<size_t>(1, to - from));
    return std::max(-150.0, 10.0 * std::log10(std::max(ms, 1e-30)));
}

namespace {

constexpr size_t FFT = 4096;

// Mean power per FFT bin of one channel over Hann windows overlapping by half.
std::vector<double> power_spectrum(const std::vector<float>& stereo, size_t channel, size_t from, size_t to) {
    std::vector<double> power(FFT / 2 + 1, 0.0);
    double* in = fftw_alloc_real(FFT);
    fftw_complex* out = fftw_alloc_complex(FFT / 2 + 1);
    const fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(FFT), in, out, FFTW_ESTIMATE);
    int windows = 0;
    // Only whole windows count: 10000 frames give starts at 0, 2048 and 4096 past `from`. A range
    // under 4096 frames gives none, and the power stays zero.
    for (size_t start = from; start + FFT <= to; start += FFT / 2, ++windows) {
        for (size_t i = 0; i < FFT; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / FFT);
            in[i] = w * stereo[2 * (start + i) + channel];
        }
        fftw_execute(plan);
        // FFTW leaves its output unscaled, so these powers serve for comparing measurements, not
        // as absolute levels.
        for (size_t k = 0; k < power.size(); ++k) power[k] += out[k][0] * out[k][0] + out[k][1] * out[k][1];
    }
    for (double& p : power) p /= std::max(1, windows);
    fftw_destroy_plan(plan);
    fftw_free(out);
    fftw_free(in);
    return power;
}

double band_of(const std::vector<double>& power, int rate, double low, double high) {
    double sum = 0.0;
    for (size_t k = 0; k < power.size(); ++k) {
        const double f = static_cast<double>(k) * rate / FFT;
        // The half-open test puts a bin on a shared edge in the upper band only. At 44.1 kHz bins
        // lie about 10.8 Hz apart.
        if (f >= low && f < high) sum += power[k];
    }
    return 10.0 * std::log10(std::max(sum, 1e-30));
}

} // namespace

double band_db(const std::vector<float>& stereo, size_t channel, size_t from, size_t to, int rate, double low,
               double high) {
    return band_of(power_spectrum(stereo, channel, from, to), rate, low, high);
}

std::vector<double> band_spectrum(const std::vector<float>& stereo, size_t channel, size_t from, size_t to, int rate,
                                  double low, double high, double step) {
    const std::vector<double> power = power_spectrum(stereo, channel, from, to);
    std::vector<double> bands;
    // The 1e-9 keeps rounding in f from losing the last band. A partial band is dropped: 0 to 1000
    // by 300 gives three.
    for (double f = low; f + step <= high + 1e-9; f += step) bands.push_back(band_of(power, rate, f, f + step));
    return bands;
}

double left_lead(const std::vector<float>& stereo, size_t from, size_t to, int rate, double max_lag) {
    // 0.002 s at 44.1 kHz is 88.2, rounded to 88, so 177 lags are tried.
    const long lags = std::lround(max_lag * rate);
    double best = -1e300;
    long best_lag = 0;
    // c(k) = sum left[i] right[i + k]: a peak at k > 0 means the right ear
    // hears what the left heard k samples before.
    for (long k = -lags; k <= lags; ++k) {
        double c = 0.0;
        for (size_t i = from; i < to; ++i) {
            const long j = static_cast<long>(i) + k;
            if (j < 0 || static_cast<size_t>(j) * 2 + 1 >= stereo.size()) continue;
            c += double(stereo[2 * i]) * stereo[2 * static_cast<size_t>(j) + 1];
        }
        // A tie keeps the lowest lag, so pure silence returns -max_lag in whole samples, not 0.
        if (c > best) {
            best = c;
            best_lag = k;
        }
    }
    // Parabolic interpolation would refine this; whole samples (23 us at
    // 44.1 kHz) are enough for the bars.
    return static_cast<double>(best_lag) / rate;
}

} // namespace listening
