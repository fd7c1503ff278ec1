// Steering per frequency bin by short-time spectra, overlap-added.
#include "band_steering.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "avx2_clone.h"
#include "lanes.h"
#include "matrix_decoder.h"
#include "real_fft.h"
#include "steering_law.h"

namespace render {

namespace {

// Below this mean power per frame (on the 16-bit scale, about -100 dBFS) a
// bin has no direction worth following and is decoded passively.
constexpr double QUIET_POWER = 1e-1;
constexpr size_t FEEDS = DECODE_ROWS;
// Half the width of the band a bin's spread sound is steered on (Hz): the
// ripple across frequency that a 32-frame rear advance makes at 44.1 kHz
// (1378 Hz from crest to crest) averages out over it twice. Narrower (700)
// let the side bins of tones a few hundred Hz apart take their neighbours'
// direction (the 500 Hz tone of a chord of 250 Hz harmonics kept +11.7 dB
// of margin, +50.4 at 1400); wider changed nothing measured.
constexpr double BAND_HALF_WIDTH = 1400.0;
// A bin this many times its band's mean power starts to count as a tone,
// and this many is one fully.
constexpr float TONE_FROM = 2.0f;
constexpr float TONE_FULL = 4.0f;
// Bins on each side of a peak that its window spreads it over.
constexpr size_t LOBE = 2;
// Measured only, one spectrum in so many is steered: every other one tiles
// the stream without overlap, at half the cost. (One in four was cheaper
// again but read up to 0.36 dB low: its smoothed powers, updated so seldom,
// took noise for tones.)
constexpr size_t SPARSE_EVERY = 2;
static_assert(SPARSE_EVERY == 2, "the sparse measure's spectra tile the stream: each hop in one of them");

size_t spectrum_size(int32_t rate) {
    // About 20 ms: fine enough in frequency to part tones a few tens of Hz
    // apart, short enough to follow a sound's moves.
    const double wanted = 0.02 * std::clamp<int32_t>(rate, 1000, 1'000'000);
    size_t n = 64;
    while (static_cast<double>(n) < wanted && n < 16384) n *= 2;
    return n;
}

double coefficient(double seconds, double steps_per_second) { return 1.0 - std::exp(-1.0 / (seconds * steps_per_second)); }

// The input as floats, its frames still interleaved: a straight copy, which
// the spectra take apart as they window it.
Z3D_AVX2_CLONE void copy_stereo(const int16_t* __restrict from, size_t n, float* __restrict to) {
    for (size_t i = 0; i < 2 * n; ++i) to[i] = static_cast<float>(from[i]);
}
void copy_stereo(const float* from, size_t n, float* to) { std::memcpy(to, from, sizeof(float) * 2 * n); }

// Frames of interleaved stereo windowed straight into a spectrum's input,
// L the real parts and R the imaginary ones: `w`, `re` and `im` at the
// frames' place in it.
template <typename Sample>
inline void window_pair(const Sample* __restrict from, size_t n, const float* __restrict w, float* __restrict re,
                        float* __restrict im) {
    for (size_t i = 0; i < n; ++i) {
        re[i] = w[i] * static_cast<float>(from[2 * i]);
        im[i] = w[i] * static_cast<float>(from[2 * i + 1]);
    }
}
Z3D_AVX2_CLONE void window_stereo(const int16_t* from, size_t n, const float* w, float* re, float* im) {
    window_pair(from, n, w, re, im);
}
Z3D_AVX2_CLONE void window_stereo(const float* from, size_t n, const float* w, float* re, float* im) {
    window_pair(from, n, w, re, im);
}

// What the sparse measure's passes over a spectrum work on (band_lanes.inc).
struct MeasureBins {
    const float* z_re; // the transform of L + i R, 2 (bins - 1) points
    const float* z_im;
    size_t bins;
    float* now[3];      // this spectrum's |L|^2, |R|^2, Re L R*
    float* smooth[3];   // their smoothed values
    double* sums[3];    // running sums of those, bins + 1 each
    float* wide[3];     // the smoothed powers over each bin's band
    size_t band;        // bins on each side in a bin's band
    size_t sums_past;   // room past the last running sum, and before the first
    const float* count; // per bin, its band's count of bins
    float* peak;        // lobe zeros, then per bin how far it is a peak
    float* ratio;
    float* steer_on[3]; // what each bin is steered on
    float attack, release;
    float tone_from, tone_per;
    size_t lobe;
};

} // namespace

namespace four {
Z3D_LANE_TYPES(4)
#include "band_lanes.inc"
} // namespace four

#if Z3D_EIGHT_LANES
#pragma GCC push_options
#pragma GCC target("avx2")
namespace eight {
Z3D_LANE_TYPES(8)
#include "band_lanes.inc"
} // namespace eight
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
namespace sixteen {
Z3D_LANE_TYPES(16)
#include "band_lanes.inc"
} // namespace sixteen
#pragma GCC pop_options
#endif

namespace {

// The eight-wide loops; where there are none, machine_runs_eight_lanes()
// is false and these are never called.
#if Z3D_EIGHT_LANES
namespace by8 = eight;
#else
namespace by8 = four;
#endif

} // namespace

// The decoder's own FFT, not FFTW: FFTW's kernels differ from machine to
// machine, and so would the four feeds.
struct BandSteering::Fft {
    RealFft transform;
    std::vector<float> time;
    std::vector<std::complex<float>> freq;
    // Both channels at once, for the powers alone: one complex transform of
    // L + i R, whose spectrum parts into theirs bin by bin.
    RealFft pair;
    explicit Fft(size_t n) : transform(n), time(n), freq(n / 2 + 1), pair(2 * n) {}
};

BandSteering::BandSteering(int32_t rate)
    : size_(spectrum_size(rate)), hop_(size_ / 2), bins_(size_ / 2 + 1), fft_(std::make_unique<Fft>(size_)) {
    rate_ = std::max<int32_t>(rate, 1);
    set_time_constants();
    // A bin of white noise holds the frame's mean power times the sum of
    // the squared window, size_ / 2.
    quiet_ = static_cast<float>(QUIET_POWER * static_cast<double>(size_) / 2.0);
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
    // Room past the last bin for whole groups of lanes, and for the zeros
    // either side of the peaks.
    stride_ = (bins_ + 2 * LOBE + 15) / 16 * 16 + 16;
    bins_of_.assign(BIN_ARRAYS * stride_, 0.0f);
    const double bin_width = static_cast<double>(std::max<int32_t>(rate, 1)) / static_cast<double>(size_);
    band_ = std::max<size_t>(1, static_cast<size_t>(std::lround(BAND_HALF_WIDTH / bin_width)));
    // Each array of running sums with a band's worth of room either side
    // (whole lines of it): the sums before the first bin (zeros) and past
    // the last (the last sum again), so that every band's sum is one
    // difference with no ends to cut.
    sums_pad_ = (band_ + 1 + 7) / 8 * 8;
    sums_stride_ = sums_pad_ + (bins_ + 1 + 7) / 8 * 8 + sums_pad_;
    band_sums_.assign(3 * sums_stride_, 0.0);
    const size_t band = band_;
    band_lo_.resize(bins_);
    band_hi_.resize(bins_);
    band_share_.assign(stride_, 0.0f);
    band_count_.assign(stride_, 0.0f);
    for (size_t k = 0; k < bins_; ++k) {
        band_lo_[k] = static_cast<uint32_t>(k > band ? k - band : 0);
        band_hi_[k] = static_cast<uint32_t>(std::min(bins_, k + band + 1));
        band_count_[k] = static_cast<float>(band_hi_[k] - band_lo_[k]);
        band_share_[k] = 1.0f / band_count_[k];
    }
}

BandSteering::~BandSteering() = default;

void BandSteering::set_time_constants() {
    const double steps_per_second =
        static_cast<double>(rate_) / static_cast<double>(hop_) / static_cast<double>(analyse_every_);
    attack_ = static_cast<float>(coefficient(DECODER_ATTACK, steps_per_second));
    release_ = static_cast<float>(coefficient(DECODER_RELEASE, steps_per_second));
}

void BandSteering::measure_sparsely() {
    if (started_) return;
    analyse_every_ = SPARSE_EVERY;
    set_time_constants();
}

void BandSteering::process(const int16_t* stereo, size_t frames, float* feeds, float* powers) {
    run(stereo, frames, feeds, powers, nullptr);
}
void BandSteering::process(const float* stereo, size_t frames, float* feeds, float* powers) {
    run(stereo, frames, feeds, powers, nullptr);
}
void BandSteering::measure(const int16_t* stereo, size_t frames, std::vector<PowerRun>& runs) {
    run(stereo, frames, nullptr, nullptr, &runs);
}
void BandSteering::measure(const float* stereo, size_t frames, std::vector<PowerRun>& runs) {
    run(stereo, frames, nullptr, nullptr, &runs);
}

template <typename Sample>
void BandSteering::run(const Sample* stereo, size_t frames, float* feeds, float* powers, std::vector<PowerRun>* runs) {
    // What is asked for now is made from the next spectrum on; a stream
    // asks for the same all along.
    feeds_wanted_ = feeds != nullptr;
    // Measured sparsely, each frame is in one spectrum alone, at a place
    // known as it comes: it goes there at once, windowed, and no copy of
    // the input is kept for a decode.
    const bool sparse = analyse_every_ > 1;
    if (sparse && feeds_wanted_) {
        throw std::logic_error("active decoder: a stream measured sparsely gives its powers only, not a decode");
    }
    started_ = true;
    for (size_t done = 0; done < frames;) {
        // Up to the end of the current hop at a time.
        const size_t n = std::min(frames - done, hop_ - filled_);
        if (sparse) {
            // The older of a spectrum's two hops is its first half.
            const size_t at = (hops_ % 2 == 0 ? hop_ : 0) + filled_;
            window_stereo(stereo + 2 * done, n, window_.data() + at, fft_->pair.complex_re() + at,
                          fft_->pair.complex_im() + at);
        } else {
            copy_stereo(stereo + 2 * done, n, input_.data() + 2 * (newer_ * hop_ + filled_));
        }
        if (feeds) std::memcpy(feeds + FEEDS * done, ready_.data() + FEEDS * filled_, sizeof(float) * FEEDS * n);
        if (powers) {
            for (size_t i = 0; i < n; ++i) std::memcpy(powers + FEEDS * (done + i), ready_power_, sizeof ready_power_);
        }
        if (runs && n > 0) {
            PowerRun r;
            std::memcpy(r.power, ready_power_, sizeof ready_power_);
            r.frames = n;
            runs->push_back(r);
        }
        filled_ += n;
        done += n;
        if (filled_ == hop_) {
            // Measured sparsely, a spectrum in so many: the others only move
            // the input on.
            if (!sparse) {
                spectrum_step();
            } else if (hops_ % 2 == 0) {
                measure_step();
            }
            // The older half leaves: the next hop's frames take its place.
            newer_ = 1 - newer_;
            ++hops_;
            filled_ = 0;
        }
    }
}

Z3D_AVX2_CLONE void BandSteering::spectrum_step() {
    const float* w = window_.data();
    float* time = fft_->time.data();
    std::complex<float>* spectrum = fft_->freq.data();
    for (size_t c = 0; c < 2; ++c) {
        // The spectrum's first half is the older hop, its second the newer.
        const float* older = input_.data() + 2 * (1 - newer_) * hop_ + c;
        const float* newer = input_.data() + 2 * newer_ * hop_ + c;
        for (size_t n = 0; n < hop_; ++n) time[n] = w[n] * older[2 * n];
        for (size_t n = 0; n < hop_; ++n) time[hop_ + n] = w[hop_ + n] * newer[2 * n];
        fft_->transform.forward(time, spectrum);
        std::copy(spectrum, spectrum + bins_, spectra_.begin() + static_cast<std::ptrdiff_t>(c * bins_));
    }
    const std::complex<float>* l = spectra_.data();
    const std::complex<float>* r = l + bins_;
    // Per bin, side by side: this spectrum's powers, their smoothed values,
    // how tonal the bin is, the powers it is steered on, and its matrix.
    float* now[3];
    float* smooth[3];
    float* steer_on[3];
    for (size_t j = 0; j < 3; ++j) {
        now[j] = bin_array(j);
        smooth[j] = bin_array(3 + j);
        steer_on[j] = bin_array(6 + j);
    }
    float* peak = bin_array(9);
    float* tonal = bin_array(10);
    float* weights[2 * FEEDS];
    for (size_t j = 0; j < 2 * FEEDS; ++j) weights[j] = bin_array(11 + j);

    for (size_t k = 0; k < bins_; ++k) {
        const float lre = l[k].real(), lim = l[k].imag(), rre = r[k].real(), rim = r[k].imag();
        now[0][k] = lre * lre + lim * lim;
        now[1][k] = rre * rre + rim * rim;
        now[2][k] = lre * rre + lim * rim;
    }
    // The per-bin loops eight bins at a time where the machine has AVX2,
    // the rest (every bin, without it) four at a time: the arrays hold whole
    // groups of four past the last bin.
    const size_t by_eight = machine_runs_eight_lanes() ? bins_ / 8 * 8 : 0;
    auto across = [&](auto&& four_wide, auto&& eight_wide) {
        if (by_eight > 0) eight_wide(size_t{0}, by_eight);
        four_wide(by_eight, bins_);
    };
    across(
        [&](size_t f, size_t t) {
            four::smooth_powers(now[0], now[1], now[2], smooth[0], smooth[1], smooth[2], attack_, release_, f, t);
        },
        [&](size_t f, size_t t) {
            by8::smooth_powers(now[0], now[1], now[2], smooth[0], smooth[1], smooth[2], attack_, release_, f, t);
        });
    // The powers summed over a band around each bin, from running sums.
    double* sums[3] = {band_sum(0), band_sum(1), band_sum(2)};
    {
        // The three chains of additions side by side: each waits on its own
        // last sum only, so they overlap (one after the other, each would
        // wait an addition's latency per bin).
        double* __restrict s0 = sums[0];
        double* __restrict s1 = sums[1];
        double* __restrict s2 = sums[2];
        const float* __restrict f0 = smooth[0];
        const float* __restrict f1 = smooth[1];
        const float* __restrict f2 = smooth[2];
        double a0 = s0[0], a1 = s1[0], a2 = s2[0];
        for (size_t k = 0; k < bins_; ++k) {
            a0 += f0[k];
            a1 += f1[k];
            a2 += f2[k];
            s0[k + 1] = a0;
            s1[k + 1] = a1;
            s2[k + 1] = a2;
        }
    }
    float* wide[3] = {bin_array(19), bin_array(20), bin_array(21)};
    {
        const uint32_t* lo = band_lo_.data();
        const uint32_t* hi = band_hi_.data();
        // Away from the ends every band is [k - band_, k + band_ + 1):
        // contiguous differences, worked side by side.
        const size_t inner_from = std::min(bins_, band_);
        const size_t inner_to = bins_ > band_ + 1 ? bins_ - band_ - 1 : 0;
        for (size_t j = 0; j < 3; ++j) {
            const double* __restrict sum = sums[j];
            float* __restrict out = wide[j];
            for (size_t k = 0; k < inner_from; ++k) out[k] = static_cast<float>(sum[hi[k]] - sum[lo[k]]);
            for (size_t k = inner_from; k < inner_to; ++k) {
                out[k] = static_cast<float>(sum[k + band_ + 1] - sum[k - band_]);
            }
            for (size_t k = std::max(inner_from, inner_to); k < bins_; ++k) {
                out[k] = static_cast<float>(sum[hi[k]] - sum[lo[k]]);
            }
        }
    }
    // How tonal each bin is: a peak well above its band's mean power is a
    // tone, steered on its own powers alone; a bin near the mean belongs to
    // a spread sound, steered on its band's. A sound whose rear part comes
    // a few frames early (the crossfade law) is one such spread sound: bin
    // by bin it ripples between left and right, over a band it is steady.
    const float* share = band_share_.data();
    float* peak_at = peak + LOBE; // LOBE zeros on either side
    const float tone_per = 1.0f / (TONE_FULL - TONE_FROM);
    across(
        [&](size_t f, size_t t) {
            four::peaks(wide[0], wide[1], share, smooth[0], smooth[1], peak_at, TONE_FROM, tone_per, f, t);
        },
        [&](size_t f, size_t t) {
            by8::peaks(wide[0], wide[1], share, smooth[0], smooth[1], peak_at, TONE_FROM, tone_per, f, t);
        });
    // What the stores past the last bin left there is no peak.
    std::fill(peak_at + bins_, peak + stride_, 0.0f);
    across([&](size_t f, size_t t) { four::lobes(peak, tonal, LOBE, f, t); },
           [&](size_t f, size_t t) { by8::lobes(peak, tonal, LOBE, f, t); });
    across(
        [&](size_t f, size_t t) {
            four::steered_powers(wide[0], wide[1], wide[2], tonal, smooth[0], smooth[1], smooth[2], steer_on[0],
                                 steer_on[1], steer_on[2], f, t);
        },
        [&](size_t f, size_t t) {
            by8::steered_powers(wide[0], wide[1], wide[2], tonal, smooth[0], smooth[1], smooth[2], steer_on[0],
                                steer_on[1], steer_on[2], f, t);
        });
    steering_matrices(steer_on[0], steer_on[1], steer_on[2], bins_, quiet_, weights);

    // The energy of each feed's spectrum (Parseval's: a real signal's bins
    // between DC and Nyquist stand for two), from this spectrum's powers.
    float energy[FEEDS] = {};
    // Whole groups of eight bins: past the last, the powers are zeros (the
    // arrays hold them: stride_ is at least bins_ + 8).
    const size_t to_eight = (bins_ + 7) / 8 * 8;
    for (size_t f = 0; f < FEEDS; ++f) {
        const float* m0 = weights[f];
        const float* m1 = weights[FEEDS + f];
        // Every bin twice, then DC and Nyquist once less; a fixed order, the
        // same bits every run and at either width.
        auto power = [&](size_t b) {
            return m0[b] * m0[b] * now[0][b] + m1[b] * m1[b] * now[1][b] + 2.0f * m0[b] * m1[b] * now[2][b];
        };
        const float sum = machine_runs_eight_lanes() ? by8::feed_energy(m0, m1, now[0], now[1], now[2], to_eight)
                                        : four::feed_energy(m0, m1, now[0], now[1], now[2], to_eight);
        energy[f] = (2.0f * sum - power(0) - power(bins_ - 1)) / static_cast<float>(size_);
    }
    // The hop now ready holds the second half of the last spectrum and the
    // first half of this one: half of each one's energy. Measured sparsely,
    // the spectrum stands alone for the two hops it covers, which are the
    // ones ready next: its window's square sums to hop_ over its length, so
    // its energy over hop_ is the mean power of those frames.
    for (size_t f = 0; f < FEEDS; ++f) {
        ready_power_[f] = analyse_every_ == 1 ? (last_energy_[f] + energy[f]) / (2.0f * static_cast<float>(hop_))
                                              : energy[f] / static_cast<float>(hop_);
        last_energy_[f] = energy[f];
    }
    if (!feeds_wanted_) return;

    std::complex<float>* out = spectra_.data() + 2 * bins_;
    for (size_t f = 0; f < FEEDS; ++f) {
        const float* m0 = weights[f];
        const float* m1 = weights[FEEDS + f];
        std::complex<float>* o = out + f * bins_;
        for (size_t k = 0; k < bins_; ++k) o[k] = m0[k] * l[k] + m1[k] * r[k];
    }
    // Back to time, windowed again and added up; the inverse is scaled by the
    // length.
    const float scale = 1.0f / static_cast<float>(size_);
    for (size_t f = 0; f < FEEDS; ++f) {
        std::copy(out + f * bins_, out + (f + 1) * bins_, spectrum);
        fft_->transform.inverse(spectrum, time);
        float* acc = overlap_.data() + f * size_;
        for (size_t n = 0; n < size_; ++n) acc[n] += w[n] * time[n] * scale;
        // The first half is complete: no later spectrum reaches it.
        for (size_t n = 0; n < hop_; ++n) ready_[FEEDS * n + f] = acc[n];
        std::memmove(acc, acc + hop_, sizeof(float) * (size_ - hop_));
        std::fill(acc + (size_ - hop_), acc + size_, 0.0f);
    }
}

Z3D_AVX2_CLONE void BandSteering::measure_step() {
    // The input L + i R, windowed as it came: the transform takes it over,
    // and the next frames write it anew.
    const RealFft::Parts z = fft_->pair.complex_forward();
    MeasureBins m{};
    m.z_re = z.re;
    m.z_im = z.im;
    m.bins = bins_;
    for (size_t j = 0; j < 3; ++j) {
        m.now[j] = bin_array(j);
        m.smooth[j] = bin_array(3 + j);
        m.steer_on[j] = bin_array(6 + j);
        m.wide[j] = bin_array(19 + j);
        m.sums[j] = band_sum(j);
    }
    m.band = band_;
    m.sums_past = sums_pad_;
    m.count = band_count_.data();
    m.peak = bin_array(9);
    m.ratio = bin_array(11);
    m.attack = attack_;
    m.release = release_;
    m.tone_from = TONE_FROM;
    m.tone_per = 1.0f / (TONE_FULL - TONE_FROM);
    m.lobe = LOBE;
    // Every pass at the widest the machine has, over whole groups of
    // sixteen: the arrays hold them, zeros past the last bin.
    const size_t to = (bins_ + 15) / 16 * 16;
#if Z3D_EIGHT_LANES
    if (machine_runs_sixteen_lanes()) {
        sixteen::measure_passes(m, to);
    } else if (machine_runs_eight_lanes()) {
        eight::measure_passes(m, to);
    } else {
        four::measure_passes(m, to);
    }
#else
    four::measure_passes(m, to);
#endif
    float* const* now = m.now;
    float* const* steer_on = m.steer_on;
    float energy[FEEDS];
    // The law's work goes where the bands' powers and the peaks were: fewer
    // lines in the cache.
    float* scratch[6] = {m.wide[0], m.wide[1], m.wide[2], m.peak, bin_array(10), m.ratio};
    // Parseval's: a real signal's bins between DC and Nyquist stand for two.
    // DC and Nyquist halved, the sum doubled: halving and doubling are exact,
    // so this is the sum of every bin counted as often as it stands for,
    // without a multiplication per bin.
    for (size_t j = 0; j < 3; ++j) {
        now[j][0] *= 0.5f;
        now[j][bins_ - 1] *= 0.5f;
    }
    measured_feed_energies(steer_on[0], steer_on[1], steer_on[2], now[0], now[1], now[2], bins_, quiet_, scratch,
                           energy);
    for (size_t f = 0; f < FEEDS; ++f) {
        energy[f] = 2.0f * energy[f] / static_cast<float>(size_);
        // The spectrum stands alone for the two hops it covers, the ones
        // ready next: its window's square sums to hop_ over its length.
        ready_power_[f] = energy[f] / static_cast<float>(hop_);
        last_energy_[f] = energy[f];
    }
}

} // namespace render
