#include "resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace softhost {

namespace {

// The band-limited law: a Kaiser-windowed sinc 32 input frames long, cut
// off at the input's Nyquist frequency. Measured on 22050 Hz sounds played
// at 44100 and 48000 Hz, it keeps every image below -80 dB down to 13 kHz
// and the passband flat to 0.4 x the input rate. Upsampling (step <= 1)
// reads one of kPhases rows of the polyphase table, interpolated between
// neighbouring rows; a step above 1 stretches the same kernel by the step
// (lowering the cut-off to the output's Nyquist frequency, up to kMaxScale).
constexpr int kTaps = 32;
constexpr int kHalfTaps = kTaps / 2;
constexpr int kPhaseBits = 8;
constexpr int kPhases = 1 << kPhaseBits;
constexpr double kBeta = 9.0;     // Kaiser window: about 90 dB of stop band
constexpr double kMaxScale = 4.0; // beyond 4 x, higher rates alias
constexpr size_t kHistory = static_cast<size_t>(kHalfTaps * 4);  // kHalfTaps x kMaxScale
constexpr uint64_t kMaxStep = 64 * Resampler::kOne;

static_assert(kHistory + 2 * kHistory + 16 < Resampler::kCapacity, "the buffer must leave room for new input");

double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// The continuous kernel at t input frames from the position.
double kernel(double t) {
    if (std::fabs(t) >= kHalfTaps) return 0.0;
    const double r = t / kHalfTaps;
    const double window = bessel_i0(kBeta * std::sqrt(1.0 - r * r)) / bessel_i0(kBeta);
    if (t == 0.0) return window;
    // Exact zeros on the other input frames: an output frame that falls on
    // an input frame is that frame.
    if (t == std::floor(t)) return 0.0;
    const double x = 3.14159265358979323846 * t;
    return window * std::sin(x) / x;
}

struct Tables {
    // rows[p][k]: weight of input frame read + k - (kHalfTaps - 1) at the
    // fraction p / kPhases; each row sums to 1 so that every phase passes DC
    // at unity. Row kPhases is row 0 shifted by one frame, for interpolation.
    std::vector<float> rows;
    // The kernel sampled kPhases times per frame over its whole length, for
    // stretched kernels.
    std::vector<float> fine;

    Tables() : rows(static_cast<size_t>(kPhases + 1) * kTaps), fine(static_cast<size_t>(kTaps) * kPhases + 1) {
        for (int p = 0; p <= kPhases; ++p) {
            double w[kTaps];
            double sum = 0.0;
            for (int k = 0; k < kTaps; ++k) {
                w[k] = kernel(static_cast<double>(k - (kHalfTaps - 1)) - static_cast<double>(p) / kPhases);
                sum += w[k];
            }
            for (int k = 0; k < kTaps; ++k) rows[static_cast<size_t>(p) * kTaps + static_cast<size_t>(k)] = static_cast<float>(w[k] / sum);
        }
        for (size_t i = 0; i < fine.size(); ++i)
            fine[i] = static_cast<float>(kernel(static_cast<double>(i) / kPhases - kHalfTaps));
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// Eight floats: one AVX register, or two SSE2 registers on the baseline.
// The helpers below are internal and inlined, so the ABI note about passing
// such vectors does not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float f8 __attribute__((vector_size(32)));

__attribute__((always_inline)) inline f8 load8(const float* p) {
    f8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

typedef float f4 __attribute__((vector_size(16)));

// The lanes of l and r each summed, in one fixed order (so that every
// build of these loops gives the same sums): ((0+4)+(2+6)) + ((1+5)+(3+7)).
__attribute__((always_inline)) inline void sum8x2(f8 l, f8 r, float* out) {
    const f4 l4 = __builtin_shufflevector(l, l, 0, 1, 2, 3) + __builtin_shufflevector(l, l, 4, 5, 6, 7);
    const f4 r4 = __builtin_shufflevector(r, r, 0, 1, 2, 3) + __builtin_shufflevector(r, r, 4, 5, 6, 7);
    const f4 c = __builtin_shufflevector(l4, r4, 0, 1, 4, 5) + __builtin_shufflevector(l4, r4, 2, 3, 6, 7);
    const f4 e = c + __builtin_shufflevector(c, c, 1, 0, 3, 2);
    out[0] = e[0];
    out[1] = e[2];
}

__attribute__((always_inline)) inline float sum8(f8 l) {
    const f4 l4 = __builtin_shufflevector(l, l, 0, 1, 2, 3) + __builtin_shufflevector(l, l, 4, 5, 6, 7);
    const f4 c = l4 + __builtin_shufflevector(l4, l4, 2, 3, 0, 1);
    const f4 e = c + __builtin_shufflevector(c, c, 1, 0, 3, 2);
    return e[0];
}

// The polyphase loop, the cost that matters: 32 taps, both channels, with
// a kernel interpolated between two table rows.
// The body of both paths (inlined into each, compiled for its instruction
// set; the same operations in the same order, so the same bytes).
__attribute__((always_inline)) inline size_t sinc_loop(const float* left, const float* right, size_t& read, uint32_t& frac,
                                                       size_t fill, float* out, size_t frames, uint64_t step, int mirror) {
    const float* rows = tables().rows.data();
    size_t made = 0;
    while (made < frames && read + kHalfTaps < fill) {
        const uint32_t p = frac >> (32 - kPhaseBits);
        const float f = static_cast<float>(frac & ((1u << (32 - kPhaseBits)) - 1)) * (1.0f / (1u << (32 - kPhaseBits)));
        const float* r0 = rows + static_cast<size_t>(p) * kTaps;
        const float* r1 = r0 + kTaps;
        const float* l = left + read - (kHalfTaps - 1);
        f8 al = {0, 0, 0, 0, 0, 0, 0, 0};
        if (mirror == 0) {
            const float* r = right + read - (kHalfTaps - 1);
            f8 ar = al;
            for (int k = 0; k < kTaps; k += 8) {
                const f8 c0 = load8(r0 + k);
                const f8 w = c0 + (load8(r1 + k) - c0) * f;
                al += w * load8(l + k);
                ar += w * load8(r + k);
            }
            sum8x2(al, ar, out + 2 * made);
        } else {
            for (int k = 0; k < kTaps; k += 8) {
                const f8 c0 = load8(r0 + k);
                const f8 w = c0 + (load8(r1 + k) - c0) * f;
                al += w * load8(l + k);
            }
            const float v = sum8(al);
            out[2 * made] = v;
            out[2 * made + 1] = mirror > 0 ? v : -v;
        }
        ++made;
        const uint64_t next = static_cast<uint64_t>(frac) + step;
        read += static_cast<size_t>(next >> 32);
        frac = static_cast<uint32_t>(next);
    }
    return made;
}

size_t produce_sinc_baseline(const float* left, const float* right, size_t& read, uint32_t& frac, size_t fill, float* out,
                             size_t frames, uint64_t step, int mirror) {
    return sinc_loop(left, right, read, frac, fill, out, frames, step, mirror);
}

#if SOFTHOST_HAS_AVX2_PATH
SOFTHOST_TARGET_AVX2 size_t produce_sinc_avx2(const float* left, const float* right, size_t& read, uint32_t& frac,
                                              size_t fill, float* out, size_t frames, uint64_t step, int mirror) {
    return sinc_loop(left, right, read, frac, fill, out, frames, step, mirror);
}
#else
constexpr auto produce_sinc_avx2 = produce_sinc_baseline;
#endif

// A step above 1: the kernel stretched by the step, its weights taken from
// the fine table and normalised per output frame.
size_t produce_stretched(const float* left, const float* right, size_t& read, uint32_t& frac, size_t fill, float* out,
                         size_t frames, uint64_t step, size_t reach) {
    const float* fine = tables().fine.data();
    const double scale = std::min(static_cast<double>(step) / static_cast<double>(Resampler::kOne), kMaxScale);
    const double per_frame = kPhases / scale;  // fine-table entries per input frame
    const double last = static_cast<double>(kTaps) * kPhases;
    size_t made = 0;
    while (made < frames && read + reach < fill) {
        const double f = static_cast<double>(frac) / static_cast<double>(Resampler::kOne);
        double sl = 0.0, sr = 0.0, sw = 0.0;
        for (size_t k = 0; k < 2 * reach; ++k) {
            const double t = static_cast<double>(k) - static_cast<double>(reach - 1) - f;  // frames from the position
            const double x = t * per_frame + kHalfTaps * kPhases;
            if (x <= 0.0 || x >= last) continue;
            const size_t i = static_cast<size_t>(x);
            const double a = x - static_cast<double>(i);
            const double w = fine[i] + (fine[i + 1] - fine[i]) * a;
            const size_t at = read + k - (reach - 1);
            sl += w * left[at];
            sr += w * right[at];
            sw += w;
        }
        out[2 * made] = static_cast<float>(sl / sw);
        out[2 * made + 1] = static_cast<float>(sr / sw);
        ++made;
        const uint64_t next = static_cast<uint64_t>(frac) + step;
        read += static_cast<size_t>(next >> 32);
        frac = static_cast<uint32_t>(next);
    }
    return made;
}

size_t produce_linear(const float* left, const float* right, size_t& read, uint32_t& frac, size_t fill, float* out,
                      size_t frames, uint64_t step) {
    size_t made = 0;
    while (made < frames && read + 1 < fill) {
        const float f = static_cast<float>(frac >> 8) * (1.0f / (1u << 24));
        out[2 * made] = left[read] + (left[read + 1] - left[read]) * f;
        out[2 * made + 1] = right[read] + (right[read + 1] - right[read]) * f;
        ++made;
        const uint64_t next = static_cast<uint64_t>(frac) + step;
        read += static_cast<size_t>(next >> 32);
        frac = static_cast<uint32_t>(next);
    }
    return made;
}

} // namespace

size_t Resampler::reach(Resampling law, uint64_t step) noexcept {
    if (law == Resampling::linear) return 1;
    if (step <= kOne) return kHalfTaps;
    const double scale = std::min(static_cast<double>(step) / static_cast<double>(kOne), kMaxScale);
    return static_cast<size_t>(std::ceil(kHalfTaps * scale));
}

void Resampler::reset(Resampling law) noexcept {
    (void)tables();  // built once, outside any mixing
    law_ = law;
    std::fill(left_.begin(), left_.begin() + kHistory, 0.0f);
    std::fill(right_.begin(), right_.begin() + kHistory, 0.0f);
    read_ = kHistory;
    frac_ = 0;
    fill_ = kHistory;
    same_from_ = 0;  // silence is both
    opposite_from_ = 0;
}

void Resampler::commit(size_t frames) noexcept {
    frames = std::min(frames, room());
    if (law_ == Resampling::linear) {  // only the band-limited kernel makes use of a mirror
        fill_ += frames;
        return;
    }
    for (size_t i = fill_; i < fill_ + frames; ++i) {
        if (left_[i] != right_[i]) same_from_ = i + 1;
        if (left_[i] != -right_[i]) opposite_from_ = i + 1;
    }
    fill_ += frames;
}

void Resampler::compact() noexcept {
    if (read_ <= kHistory) return;
    // A large linear step may leave the position past the last committed
    // frame; the frames still to come keep their places relative to it.
    const size_t from = std::min(read_ - kHistory, fill_);
    std::memmove(left_.data(), left_.data() + from, (fill_ - from) * sizeof(float));
    std::memmove(right_.data(), right_.data() + from, (fill_ - from) * sizeof(float));
    read_ -= from;
    fill_ -= from;
    same_from_ = same_from_ > from ? same_from_ - from : 0;
    opposite_from_ = opposite_from_ > from ? opposite_from_ - from : 0;
}

size_t Resampler::input_wanted(size_t frames, uint64_t step) noexcept {
    if (frames == 0) return 0;
    step = std::min(step, kMaxStep);
    frames = std::min<size_t>(frames, kCapacity);
    const uint64_t ahead = (static_cast<uint64_t>(frac_) + static_cast<uint64_t>(frames - 1) * step) >> 32;
    const size_t beyond = static_cast<size_t>(ahead) + reach(law_, step) + 1;  // frames needed past read_
    if (read_ + beyond <= fill_) return 0;
    if (read_ + beyond > kCapacity) compact();
    return read_ + beyond <= fill_ ? 0 : std::min(read_ + beyond - fill_, room());
}

size_t Resampler::produce(float* out, size_t frames, uint64_t step, detail::SimdPath simd) noexcept {
    step = std::min(step, kMaxStep);
    if (law_ == Resampling::linear) return produce_linear(left_.data(), right_.data(), read_, frac_, fill_, out, frames, step);
    if (step <= kOne) {
        // The kernel's first frame: a relation that holds from there holds
        // for every frame this call reads.
        const size_t first = read_ - (kHalfTaps - 1);
        const int mirror = first >= same_from_ ? 1 : first >= opposite_from_ ? -1 : 0;
        return simd == detail::SimdPath::avx2
                   ? produce_sinc_avx2(left_.data(), right_.data(), read_, frac_, fill_, out, frames, step, mirror)
                   : produce_sinc_baseline(left_.data(), right_.data(), read_, frac_, fill_, out, frames, step, mirror);
    }
    return produce_stretched(left_.data(), right_.data(), read_, frac_, fill_, out, frames, step, reach(law_, step));
}

} // namespace softhost
