// Steering per frequency bin by short-time spectra, overlap-added.
#include "band_steering.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <numbers>

#include <fftw3.h>

#include "fftw_planner.h"
#include "matrix_decoder.h"
#include "steering_law.h"

namespace render {

namespace {

// Below this mean power per frame (on the 16-bit scale, about -100 dBFS) a
// bin has no direction worth following and is decoded passively.
constexpr double QUIET_POWER = 1e-1;
constexpr int FEEDS = DECODE_ROWS;
// Half the width of the band a bin's spread sound is steered on (Hz): a
// ripple across frequency as wide as a 32-frame rear advance makes at
// 44.1 kHz averages out over it.
constexpr double BAND_HALF_WIDTH = 700.0;
// A bin this many times its band's mean power starts to count as a tone,
// and this many is one fully.
constexpr double TONE_FROM = 2.0;
constexpr double TONE_FULL = 4.0;
// Bins on each side of a peak that its window spreads it over.
constexpr size_t LOBE = 2;

size_t spectrum_size(int32_t rate) {
    // About 20 ms: fine enough in frequency to part tones a few tens of Hz
    // apart, short enough to follow a sound's moves as the old envelope did.
    const double wanted = 0.02 * std::clamp<int32_t>(rate, 1000, 1'000'000);
    size_t n = 64;
    while (static_cast<double>(n) < wanted && n < 16384) n *= 2;
    return n;
}

double coefficient(double seconds, double steps_per_second) { return 1.0 - std::exp(-1.0 / (seconds * steps_per_second)); }

float as_float(int16_t v) { return static_cast<float>(v); }
float as_float(float v) { return v; }

} // namespace

struct BandSteering::Fft {
    float* time = nullptr;
    fftwf_complex* freq = nullptr;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    explicit Fft(size_t n) {
        time = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
        freq = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1)));
        if (time && freq) {
            // By estimate only: the same plan, and so the same bits, every run.
            std::lock_guard<std::mutex> lock(fftw_planner());
            forward = fftwf_plan_dft_r2c_1d(static_cast<int>(n), time, freq, FFTW_ESTIMATE);
            inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(n), freq, time, FFTW_ESTIMATE);
        }
        if (!forward || !inverse) {
            release();
            throw std::bad_alloc();
        }
    }
    ~Fft() { release(); }
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;
    void release() {
        {
            std::lock_guard<std::mutex> lock(fftw_planner());
            if (forward) fftwf_destroy_plan(forward);
            if (inverse) fftwf_destroy_plan(inverse);
        }
        forward = inverse = nullptr;
        fftwf_free(time);
        fftwf_free(freq);
        time = nullptr;
        freq = nullptr;
    }
    std::complex<float>* spectrum() { return reinterpret_cast<std::complex<float>*>(freq); }
};

BandSteering::BandSteering(int32_t rate)
    : size_(spectrum_size(rate)), hop_(size_ / 2), bins_(size_ / 2 + 1), fft_(std::make_unique<Fft>(size_)) {
    const double hops_per_second = static_cast<double>(std::max<int32_t>(rate, 1)) / static_cast<double>(hop_);
    attack_ = coefficient(DECODER_ATTACK, hops_per_second);
    release_ = coefficient(DECODER_RELEASE, hops_per_second);
    // A bin of white noise holds the frame's mean power times the sum of
    // the squared window, size_ / 2.
    quiet_ = QUIET_POWER * static_cast<double>(size_) / 2.0;
    // sin over the whole length: its square, the Hann window, sums to
    // exactly 1 at half overlap, so unsteered spectra give the input back.
    window_.resize(size_);
    for (size_t n = 0; n < size_; ++n) {
        window_[n] = static_cast<float>(std::sin(std::numbers::pi * static_cast<double>(n) / static_cast<double>(size_)));
    }
    input_.assign(2 * size_, 0.0f);
    overlap_.assign(FEEDS * size_, 0.0f);
    ready_.assign(FEEDS * hop_, 0.0f);
    spectra_.assign((2 + FEEDS) * bins_, {});
    powers_.assign(3 * bins_, 0.0);
    band_sums_.assign(3 * (bins_ + 1), 0.0);
    peakness_.assign(bins_, 0.0);
    const double bin_width = static_cast<double>(std::max<int32_t>(rate, 1)) / static_cast<double>(size_);
    band_ = std::max<size_t>(1, static_cast<size_t>(std::lround(BAND_HALF_WIDTH / bin_width)));
}

BandSteering::~BandSteering() = default;

void BandSteering::process(const int16_t* stereo, size_t frames, float* feeds) { run(stereo, frames, feeds); }
void BandSteering::process(const float* stereo, size_t frames, float* feeds) { run(stereo, frames, feeds); }

template <typename Sample>
void BandSteering::run(const Sample* stereo, size_t frames, float* feeds) {
    for (size_t done = 0; done < frames;) {
        // Up to the end of the current hop at a time.
        const size_t n = std::min(frames - done, hop_ - filled_);
        float* left = input_.data() + (size_ - hop_) + filled_;
        float* right = left + size_;
        for (size_t i = 0; i < n; ++i) {
            left[i] = as_float(stereo[2 * (done + i)]);
            right[i] = as_float(stereo[2 * (done + i) + 1]);
        }
        std::memcpy(feeds + FEEDS * done, ready_.data() + FEEDS * filled_, sizeof(float) * FEEDS * n);
        filled_ += n;
        done += n;
        if (filled_ == hop_) {
            spectrum_step();
            filled_ = 0;
        }
    }
}

void BandSteering::spectrum_step() {
    const float* w = window_.data();
    float* time = fft_->time;
    std::complex<float>* spectrum = fft_->spectrum();
    for (size_t c = 0; c < 2; ++c) {
        float* in = input_.data() + c * size_;
        for (size_t n = 0; n < size_; ++n) time[n] = w[n] * in[n];
        fftwf_execute(fft_->forward);
        std::copy(spectrum, spectrum + bins_, spectra_.begin() + static_cast<std::ptrdiff_t>(c * bins_));
        // The older half leaves; the newer becomes the start of the next.
        std::memmove(in, in + hop_, sizeof(float) * (size_ - hop_));
    }
    const std::complex<float>* l = spectra_.data();
    const std::complex<float>* r = l + bins_;
    std::complex<float>* out = spectra_.data() + 2 * bins_;
    for (size_t k = 0; k < bins_; ++k) {
        const double lre = l[k].real(), lim = l[k].imag(), rre = r[k].real(), rim = r[k].imag();
        const double ll = lre * lre + lim * lim;
        const double rr = rre * rre + rim * rim;
        const double lr = lre * rre + lim * rim;
        double* p = powers_.data() + 3 * k;
        // Attack or release on the bin's total: one decision for all three,
        // so that they stay a covariance and a lone sound reads as one.
        const double a = ll + rr > p[0] + p[1] ? attack_ : release_;
        p[0] += a * (ll - p[0]);
        p[1] += a * (rr - p[1]);
        p[2] += a * (lr - p[2]);
    }
    // The powers summed over a band around each bin, from running sums.
    double* sums = band_sums_.data();
    sums[0] = sums[1] = sums[2] = 0.0;
    for (size_t k = 0; k < bins_; ++k) {
        for (size_t j = 0; j < 3; ++j) sums[3 * (k + 1) + j] = sums[3 * k + j] + powers_[3 * k + j];
    }
    // How tonal each bin is: a peak well above its band's mean power is a
    // tone, steered on its own powers alone; a bin near the mean belongs to
    // a spread sound, steered on its band's. A sound whose rear part comes
    // a few frames early (the crossfade law) is one such spread sound: bin
    // by bin it ripples between left and right, over a band it is steady.
    for (size_t k = 0; k < bins_; ++k) {
        const size_t lo = k > band_ ? k - band_ : 0;
        const size_t hi = std::min(bins_, k + band_ + 1);
        const double band_total = sums[3 * hi] - sums[3 * lo] + sums[3 * hi + 1] - sums[3 * lo + 1];
        const double mean = band_total / static_cast<double>(hi - lo);
        const double total = powers_[3 * k] + powers_[3 * k + 1];
        peakness_[k] = mean > 0.0 ? std::clamp((total / mean - TONE_FROM) / (TONE_FULL - TONE_FROM), 0.0, 1.0) : 0.0;
    }
    for (size_t k = 0; k < bins_; ++k) {
        // A tone's whole main lobe counts as tonal: the most tonal bin near it.
        double t = 0.0;
        for (size_t j = k > LOBE ? k - LOBE : 0; j <= std::min(bins_ - 1, k + LOBE); ++j) t = std::max(t, peakness_[j]);
        const size_t lo = k > band_ ? k - band_ : 0;
        const size_t hi = std::min(bins_, k + band_ + 1);
        const double* p = powers_.data() + 3 * k;
        const double total = p[0] + p[1];
        double wide[3];
        for (size_t j = 0; j < 3; ++j) wide[j] = sums[3 * hi + j] - sums[3 * lo + j];
        const double wide_total = wide[0] + wide[1];
        const double to_bin = wide_total > 0.0 ? (1.0 - t) * total / wide_total : 0.0;
        const DecodeMatrix m = steering_matrix(t * p[0] + to_bin * wide[0], t * p[1] + to_bin * wide[1],
                                               t * p[2] + to_bin * wide[2], quiet_);
        for (int f = 0; f < FEEDS; ++f) out[static_cast<size_t>(f) * bins_ + k] = m[0][f] * l[k] + m[1][f] * r[k];
    }
    // Back to time, windowed again and added up; FFTW's inverse is scaled by
    // the length.
    const float scale = 1.0f / static_cast<float>(size_);
    for (size_t f = 0; f < FEEDS; ++f) {
        std::copy(out + f * bins_, out + (f + 1) * bins_, spectrum);
        fftwf_execute(fft_->inverse);
        float* acc = overlap_.data() + f * size_;
        for (size_t n = 0; n < size_; ++n) acc[n] += w[n] * time[n] * scale;
        // The first half is complete: no later spectrum reaches it.
        for (size_t n = 0; n < hop_; ++n) ready_[FEEDS * n + f] = acc[n];
        std::memmove(acc, acc + hop_, sizeof(float) * (size_ - hop_));
        std::fill(acc + (size_ - hop_), acc + size_, 0.0f);
    }
}

} // namespace render
