#include "resampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace softhost {

namespace {

// The band-limited law: a Kaiser-windowed sinc 32 input frames long, cut
// off at 0.47 x the input rate, a little below its Nyquist frequency, so
// that the images of the upper passband (a 10 kHz tone of a 22050 Hz sound:
// its image at 12.05 kHz) fall in the stop band too. The continuous
// kernel's response: within 0.02 dB to 0.4 x the rate, -67 dB at 0.547 x,
// at most -81 dB from 0.55 x and -85 dB from 0.6 x on. Upsampling (step <=
// 1) reads one of kPhases rows of the polyphase table, interpolated between
// neighbouring rows. A step above 1 reads a table of the same kernel
// stretched by the step rounded up to the next of 32 scales per octave: its
// cut-off follows the output's Nyquist frequency (at most 2.2% lower) with
// as many taps as that takes, up to kMaxScale, the largest step taken. A
// kernel stretched s times changes s times more slowly between input
// frames, so its table holds s times fewer phases (a power of two): every
// table is about the same size (64 to 128 kB). The tables are built on the
// application thread (prepare()), for the steps a sample's rates lead to.
constexpr int kTaps = 32;
constexpr int kHalfTaps = kTaps / 2;
constexpr int kPhaseBits = 8;  // at scale 1
constexpr double kBeta = 8.0;     // Kaiser window: about 80 dB of stop band
constexpr double kCutoff = 0.47;  // of the input rate
// The widest kernel: 64 x, the largest step taken (a 384 kHz sound at
// 8 kHz is 48 x), 1024 frames on either side of the position.
constexpr double kMaxScale = 64.0;
constexpr uint64_t kMaxStep = 64 * Resampler::kOne;
// The widest half the resampler's own buffer holds: kernels up to about
// 19.9 x. Wider ones want a buffer so large that a mix of many voices would
// lose its input from the cache if every voice had it (measured: 2560
// frames a channel cost a 64-voice render 10-15% more CPU than 1024), so
// only a voice whose step wants one moves to a WideHistory.
constexpr size_t kHistory = static_cast<size_t>(kHalfTaps * 20);
constexpr size_t kWideHistory = static_cast<size_t>(kHalfTaps * kMaxScale);
// The history kept behind the position at the least (steps up to 4 never
// want more), and how far past what it keeps the position may move before
// the buffer is moved back: the part of the buffer in use stays a few
// kilobytes, so that a mix of many voices keeps their input in cache.
constexpr size_t kMinHistory = static_cast<size_t>(kHalfTaps * 4);
constexpr size_t kSlack = 256;

static_assert(kHistory % 4 == 0, "a row is whole vectors");
static_assert(kHistory + 2 * kHistory + 16 < Resampler::kCapacity, "the buffer must leave room for new input");
static_assert(kWideHistory % 4 == 0, "a row is whole vectors");
static_assert(kWideHistory + 2 * kWideHistory + 16 < WideHistory::kCapacity, "the wide buffer must leave room for new input");

double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// The continuous kernel at t input frames from the position (unscaled: the
// rows are brought to a sum of 1).
double kernel(double t) {
    if (std::fabs(t) >= kHalfTaps) return 0.0;
    const double r = t / kHalfTaps;
    const double window = bessel_i0(kBeta * std::sqrt(1.0 - r * r)) / bessel_i0(kBeta);
    if (t == 0.0) return window;
    const double x = 2.0 * 3.14159265358979323846 * kCutoff * t;
    return window * std::sin(x) / x;
}

// Frames on either side of the position that the kernel stretched by
// `scale` reads: a multiple of 4, so that a row is whole vectors.
int half_for(double scale) { return static_cast<int>(std::ceil(kHalfTaps * scale / 4.0 - 1e-9)) * 4; }

// A polyphase table, kept in the loop's own layout: per phase p, sixteen
// weights of row p and their differences to row p + 1 (as the float
// subtraction gives them), by turns, so that sixteen-lane loops load each
// whole (eight-lane ones take halves). Row p holds the weights of input
// frames read + k - (half - 1) at the fraction p / phases; each row sums to
// 1, so that every phase passes DC at unity, and row `phases` is row 0
// shifted by one frame, for the interpolation between rows.
// Storage on a cache line's boundary: the loops read the table's rows as
// whole vectors, which would otherwise straddle lines wherever the
// allocator happened to put it (a render's speed then varied by some 10%
// with what was allocated before).
template <typename T>
struct LineAligned {
    using value_type = T;
    LineAligned() = default;
    template <typename U>
    LineAligned(const LineAligned<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p, std::align_val_t{64}); }
    friend bool operator==(const LineAligned&, const LineAligned&) { return true; }
};

struct Table {
    int half = kHalfTaps;
    int taps = kTaps;
    int phase_bits = kPhaseBits;
    std::vector<float, LineAligned<float>> steps;
    const float* rows() const { return steps.data(); }

    // The kernel stretched by `scale` (cut off at 1 / scale of kCutoff);
    // `half` frames on either side, a multiple of 4 so that a row is whole
    // vectors.
    explicit Table(double scale)
        : half(half_for(scale)), taps(2 * half),
          phase_bits(kPhaseBits - std::min(kPhaseBits - 2, static_cast<int>(std::floor(std::log2(scale) + 1e-9)))) {
        const int phases = 1 << phase_bits;
        const size_t n = static_cast<size_t>(taps);
        std::vector<float> rows(static_cast<size_t>(phases + 1) * n);
        // Row phases - p is row p reversed (its frames lie at exactly the
        // negated distances, and the kernel is even to the bit): each value
        // is worked out once, and every row summed in its own order.
        std::vector<double> values(static_cast<size_t>(phases + 1) * n);
        for (int p = 0; p <= phases; ++p) {
            double* w = values.data() + static_cast<size_t>(p) * n;
            if (2 * p > phases) {
                const double* mirror = values.data() + static_cast<size_t>(phases - p) * n;
                for (size_t k = 0; k < n; ++k) w[k] = mirror[n - 1 - k];
            } else {
                for (size_t k = 0; k < n; ++k) {
                    const double t = static_cast<double>(static_cast<int>(k) - (half - 1)) - static_cast<double>(p) / phases;
                    w[k] = kernel(t / scale);
                }
            }
            double sum = 0.0;
            for (size_t k = 0; k < n; ++k) sum += w[k];
            for (size_t k = 0; k < n; ++k) rows[static_cast<size_t>(p) * n + k] = static_cast<float>(w[k] / sum);
        }
        steps.resize(2 * n * static_cast<size_t>(phases));
        for (size_t p = 0; p < static_cast<size_t>(phases); ++p) {
            for (size_t k = 0; k < n; ++k) {
                // Sixteen weights, then their sixteen differences; a last
                // eight (taps not a multiple of sixteen) with their eight.
                const size_t group = k / 16;
                const size_t width = 16 * group + 16 <= n ? 16 : 8;
                float* at = steps.data() + 2 * n * p + 32 * group + k % 16;
                at[0] = rows[p * n + k];
                at[width] = rows[(p + 1) * n + k] - rows[p * n + k];
            }
        }
    }
};

const Table& table() {
    static const Table t(1.0);
    return t;
}

// Steps above 1 use the table of the next scale up, 2^(i / kScalesPerOctave)
// (the last one kMaxScale itself): its cut-off lies at most 2.2% below the
// output's Nyquist frequency, and a step that changes moves to the
// neighbouring table (the two differ only in that top 2%).
constexpr int kScalesPerOctave = 32;
const int kScales = static_cast<int>(std::ceil(std::log2(kMaxScale) * kScalesPerOctave - 1e-9));
constexpr int kMaxScales = 6 * kScalesPerOctave;  // room for every index up to 64 x

double scale_of(int index) {
    return std::min(std::exp2(static_cast<double>(index) / kScalesPerOctave), kMaxScale);
}

size_t half_of(int index) { return static_cast<size_t>(half_for(scale_of(index))); }

// The widest index whose kernel the resampler's own buffer holds.
const int kInlineScales = [] {
    int index = std::min(kScales, kMaxScales);
    while (index > 1 && half_of(index) > kHistory) --index;
    return index;
}();

int scale_index(uint64_t step) {
    const double scale = std::min(static_cast<double>(step) / static_cast<double>(Resampler::kOne), kMaxScale);
    int index = std::clamp(static_cast<int>(std::ceil(std::log2(scale) * kScalesPerOctave)), 1, kScales);
    // Rounding in log2 must not leave the scale under the step.
    while (index < kScales && scale_of(index) < scale) ++index;
    return index;
}

// The stretched tables, built by prepare() (under build_lock) and read by
// the mixer without a lock: a table, once published, never changes.
std::mutex build_lock;
std::unique_ptr<Table> owned_tables[kMaxScales + 1];
std::atomic<const Table*> built_tables[kMaxScales + 1];
std::atomic<int> built_through{0};  // every index up to this one is built

bool build_table(int index) {
    index = std::clamp(index, 1, std::min(kScales, kMaxScales));
    if (built_tables[index].load(std::memory_order_acquire)) return true;
    std::lock_guard lock(build_lock);
    if (built_tables[index].load(std::memory_order_relaxed)) return true;
    try {
        owned_tables[index] = std::make_unique<Table>(scale_of(index));
    } catch (...) {
        return false;
    }
    built_tables[index].store(owned_tables[index].get(), std::memory_order_release);
    return true;
}

// The built table for `index`, or where that one is missing the nearest
// wider one up to `widest` (its cut-off a little lower: the step aliases
// nothing), else the nearest narrower one; null: none is built.
const Table* built_table(int index, int widest) {
    index = std::clamp(index, 1, std::min(kScales, kMaxScales));
    widest = std::clamp(widest, index, std::min(kScales, kMaxScales));
    for (int i = index; i <= widest; ++i)
        if (const Table* t = built_tables[i].load(std::memory_order_acquire)) return t;
    for (int i = index - 1; i >= 1; --i)
        if (const Table* t = built_tables[i].load(std::memory_order_acquire)) return t;
    return nullptr;
}

// The table a step of scale `index` reads in a buffer that holds kernels up
// to `limit` and `held` frames up to the position: mostly its own.
const Table* table_to_read(int index, int limit, size_t held) {
    if (const Table* t = built_tables[std::clamp(index, 1, kMaxScales)].load(std::memory_order_acquire)) return t;
    // (Only where memory ran out.)
    int widest = index;
    while (widest < limit && half_of(widest + 1) <= held) ++widest;
    return built_table(index, widest);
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
typedef uint32_t u8 __attribute__((vector_size(32)));
typedef uint64_t u64x4 __attribute__((vector_size(32)));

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

// The sums of eight vectors a[0..7] at once, lane j the sum of a[j] in
// sum8's order: the same values as eight calls of sum8, with a third of the
// shuffles and no dependence between the outputs.
__attribute__((always_inline)) inline f8 sum8x8(const f8* a) {
    f8 pair[4];  // [a(2i) lo + hi | a(2i+1) lo + hi]
    for (int i = 0; i < 4; ++i)
        pair[i] = __builtin_shufflevector(a[2 * i], a[2 * i + 1], 0, 1, 2, 3, 8, 9, 10, 11) +
                  __builtin_shufflevector(a[2 * i], a[2 * i + 1], 4, 5, 6, 7, 12, 13, 14, 15);
    // Per vector: (0 + 2), (1 + 3), lanes 0 and 1 holding vectors 0, 2 | 1, 3.
    const f8 q = __builtin_shufflevector(pair[0], pair[1], 0, 1, 8, 9, 4, 5, 12, 13) +
                 __builtin_shufflevector(pair[0], pair[1], 2, 3, 10, 11, 6, 7, 14, 15);
    const f8 r = __builtin_shufflevector(pair[2], pair[3], 0, 1, 8, 9, 4, 5, 12, 13) +
                 __builtin_shufflevector(pair[2], pair[3], 2, 3, 10, 11, 6, 7, 14, 15);
    // ((0 + 2) + (1 + 3)): sums of vectors 0 2 4 6 | 1 3 5 7.
    const f8 e = __builtin_shufflevector(q, r, 0, 2, 8, 10, 4, 6, 12, 14) +
                 __builtin_shufflevector(q, r, 1, 3, 9, 11, 5, 7, 13, 15);
    return __builtin_shufflevector(e, e, 0, 4, 1, 5, 2, 6, 3, 7);
}

// The right channel from the left one's sum for a mirror: +1 right ==
// left, -1 right == -left (the same sums to the bit), -2 right == -left - 1,
// the ones' complement of 16-bit samples (exact but for the sum of a row's
// weights, 1 to 1e-7).
template <int Mirror, class V>
__attribute__((always_inline)) inline V mirror_of(V v) {
    if constexpr (Mirror > 0) return v;
    else if constexpr (Mirror == -1) return -v;
    else return -v - 1.0f;
}

// mirror_of for a mirror known only at run time (1, -1 or -2, as there).
template <class V>
__attribute__((always_inline)) inline V mirror_by(V v, int mirror) {
    return mirror == -2 ? mirror_of<-2>(v) : mirror == -1 ? mirror_of<-1>(v) : v;
}

// One voice of a pair mixed in one pass (sinc_pair_run): its buffer, the
// buffer index of its position, its mirror (as sinc_run's) and its gains.
struct PairVoice {
    const float* left;
    const float* right;
    size_t fill;
    size_t read;
    int mirror;
    detail::GainRun gains;
};

// The gains of frame `i` of a run, as add_voice works them out (in floats,
// each operation rounded on its own, in the same order): constant, along a
// line, or along the cubic of a ramp.
bool gains_steady(const detail::GainRun& g) { return g.per_frame <= 0.0f && g.slope[0] == 0.0f && g.slope[1] == 0.0f; }

__attribute__((always_inline)) inline void gains1(const detail::GainRun& g, size_t i, float& left, float& right) {
    const float k = static_cast<float>(static_cast<int32_t>(g.first) + static_cast<int32_t>(i));
    if (g.per_frame > 0.0f) {
        const float t = k * g.per_frame;
        left = g.start[0] + t * (g.slope[0] + t * (g.bend[0] + t * g.twist[0]));
        right = g.start[1] + t * (g.slope[1] + t * (g.bend[1] + t * g.twist[1]));
    } else if (g.slope[0] != 0.0f || g.slope[1] != 0.0f) {
        left = g.start[0] + g.slope[0] * k;
        right = g.start[1] + g.slope[1] * k;
    } else {
        left = g.start[0];
        right = g.start[1];
    }
}

// Frames i..i + 3's gains, interleaved left, right.
__attribute__((always_inline)) inline f8 gains4(const detail::GainRun& g, size_t i) {
    f8 v;
    for (int j = 0; j < 4; ++j) {
        float l, r;
        gains1(g, i + static_cast<size_t>(j), l, r);
        v[2 * j] = l;
        v[2 * j + 1] = r;
    }
    return v;
}

// A step whose eight steps make whole frames (22050 Hz or 11025 Hz played
// at 44100 Hz, equal rates) gives every round of eight outputs the same
// eight fractions, and so the same weights: they are worked out once per
// call, the same values to the bit, for kernels of up to kCachedTaps taps
// (at other steps once per round of eight).
constexpr int kCachedTaps = 32;

// The loop with each multiply and add rounded on its own: the baseline's
// and AVX2's, the same bytes on both.
namespace plain {
__attribute__((always_inline)) inline f8 madd(f8 a, f8 b, f8 c) { return a * b + c; }
#include "band_limited_dots.inc"
#include "band_limited_rounds.inc"
#include "band_limited_loop.inc"
} // namespace plain

#if SOFTHOST_HAS_AVX2_PATH
// The loop with fused multiply-adds, for processors with AVX2 and FMA: a
// third fewer operations in the loop. Each product and sum rounds once
// instead of twice, so its sums differ from the plain loop's in their last
// bits (about 1e-7 of the signal); the same build gives the same bytes on
// every run, and a 16-bit output differs from the other paths' by at most
// one step, where a sum lies that close to half a step.
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace fused {
__attribute__((always_inline)) inline f8 madd(f8 a, f8 b, f8 c) {
    return reinterpret_cast<f8>(_mm256_fmadd_ps(reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b), reinterpret_cast<__m256>(c)));
}
#include "band_limited_dots.inc"
#include "band_limited_rounds.inc"
#include "band_limited_loop.inc"
} // namespace fused
#pragma GCC pop_options
#elif defined(__aarch64__)
// Every arm64 processor fuses: the loop above with vfmaq_f32, the same
// fused operations in the same order as the x86 FMA path, so arm64 and
// x86-64 with FMA give the same bytes.
namespace fused {
__attribute__((always_inline)) inline f4 fma4(f4 a, f4 b, f4 c) {
    return (f4)vfmaq_f32((float32x4_t)c, (float32x4_t)a, (float32x4_t)b);
}
__attribute__((always_inline)) inline f8 madd(f8 a, f8 b, f8 c) {
    const f4 lo = fma4(__builtin_shufflevector(a, a, 0, 1, 2, 3), __builtin_shufflevector(b, b, 0, 1, 2, 3),
                       __builtin_shufflevector(c, c, 0, 1, 2, 3));
    const f4 hi = fma4(__builtin_shufflevector(a, a, 4, 5, 6, 7), __builtin_shufflevector(b, b, 4, 5, 6, 7),
                       __builtin_shufflevector(c, c, 4, 5, 6, 7));
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}
#include "band_limited_dots.inc"
#include "band_limited_rounds.inc"
#include "band_limited_loop.inc"
} // namespace fused
#endif

#if SOFTHOST_HAS_AVX512_PATH
// The fused loop in sixteen lanes, for processors with AVX-512 F and VL:
// the same fused operations on every lane and the same sums, so the bytes
// of the fused loop above, with about half its vector operations in a
// round (band_limited_rounds_avx512.inc).
#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f,avx512vl")
namespace fused16 {
__attribute__((always_inline)) inline f8 madd(f8 a, f8 b, f8 c) {
    return reinterpret_cast<f8>(_mm256_fmadd_ps(reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b), reinterpret_cast<__m256>(c)));
}
#include "band_limited_dots.inc"
#include "band_limited_rounds_avx512.inc"
#include "band_limited_loop.inc"
} // namespace fused16
#pragma GCC pop_options
#endif

// Each path twice: with the 32 taps of the upsampling table known to the
// compiler, and with the length of a stretched table.
size_t produce_sinc_baseline(const float* left, const float* right, size_t& read, uint32_t& frac, size_t fill, float* out,
                             size_t frames, uint64_t step, int mirror) {
    return plain::sinc_loop(table().rows(), kTaps, kHalfTaps, kPhaseBits, left, right, read, frac, fill, out, frames,
                            step, mirror);
}

size_t produce_stretched_baseline(const Table& t, const float* left, const float* right, size_t& read, uint32_t& frac,
                                  size_t fill, float* out, size_t frames, uint64_t step, int mirror) {
    return plain::sinc_loop(t.rows(), t.taps, t.half, t.phase_bits, left, right, read, frac, fill, out, frames, step,
                            mirror);
}

#if SOFTHOST_HAS_AVX2_PATH
SOFTHOST_TARGET_AVX2 size_t produce_sinc_avx2(const float* left, const float* right, size_t& read, uint32_t& frac,
                                              size_t fill, float* out, size_t frames, uint64_t step, int mirror) {
    return plain::sinc_loop(table().rows(), kTaps, kHalfTaps, kPhaseBits, left, right, read, frac, fill, out, frames,
                            step, mirror);
}

SOFTHOST_TARGET_AVX2 size_t produce_stretched_avx2(const Table& t, const float* left, const float* right, size_t& read,
                                                   uint32_t& frac, size_t fill, float* out, size_t frames, uint64_t step,
                                                   int mirror) {
    return plain::sinc_loop(t.rows(), t.taps, t.half, t.phase_bits, left, right, read, frac, fill, out, frames, step,
                            mirror);
}

__attribute__((target("avx2,fma"))) size_t produce_sinc_fma(const float* left, const float* right, size_t& read,
                                                            uint32_t& frac, size_t fill, float* out, size_t frames,
                                                            uint64_t step, int mirror) {
    return fused::sinc_loop(table().rows(), kTaps, kHalfTaps, kPhaseBits, left, right, read, frac, fill, out, frames,
                            step, mirror);
}

__attribute__((target("avx2,fma"))) size_t produce_stretched_fma(const Table& t, const float* left, const float* right,
                                                                 size_t& read, uint32_t& frac, size_t fill, float* out,
                                                                 size_t frames, uint64_t step, int mirror) {
    return fused::sinc_loop(t.rows(), t.taps, t.half, t.phase_bits, left, right, read, frac, fill, out, frames, step,
                            mirror);
}

bool processor_has_fma() {
    static const bool has = __builtin_cpu_supports("fma");
    return has;
}

size_t pair_sinc_baseline(PairVoice& a, PairVoice& b, uint32_t& frac, float* bus, size_t frames, uint64_t step) {
    return plain::sinc_pair_loop(table().rows(), kTaps, kHalfTaps, kPhaseBits, a, b, frac, bus, frames, step);
}

SOFTHOST_TARGET_AVX2 size_t pair_sinc_avx2(PairVoice& a, PairVoice& b, uint32_t& frac, float* bus, size_t frames,
                                           uint64_t step) {
    return plain::sinc_pair_loop(table().rows(), kTaps, kHalfTaps, kPhaseBits, a, b, frac, bus, frames, step);
}

__attribute__((target("avx2,fma"))) size_t pair_sinc_fma(PairVoice& a, PairVoice& b, uint32_t& frac, float* bus,
                                                         size_t frames, uint64_t step) {
    return fused::sinc_pair_loop(table().rows(), kTaps, kHalfTaps, kPhaseBits, a, b, frac, bus, frames, step);
}
#elif defined(__aarch64__)
constexpr auto produce_sinc_avx2 = produce_sinc_baseline;
constexpr auto produce_stretched_avx2 = produce_stretched_baseline;
size_t produce_sinc_fma(const float* left, const float* right, size_t& read, uint32_t& frac, size_t fill, float* out,
                        size_t frames, uint64_t step, int mirror) {
    return fused::sinc_loop(table().rows(), kTaps, kHalfTaps, kPhaseBits, left, right, read, frac, fill, out, frames,
                            step, mirror);
}
size_t produce_stretched_fma(const Table& t, const float* left, const float* right, size_t& read, uint32_t& frac,
                             size_t fill, float* out, size_t frames, uint64_t step, int mirror) {
    return fused::sinc_loop(t.rows(), t.taps, t.half, t.phase_bits, left, right, read, frac, fill, out, frames, step,
                            mirror);
}
constexpr bool processor_has_fma() { return true; }
size_t pair_sinc_baseline(PairVoice& a, PairVoice& b, uint32_t& frac, float* bus, size_t frames, uint64_t step) {
    return plain::sinc_pair_loop(table().rows(), kTaps, kHalfTaps, kPhaseBits, a, b, frac, bus, frames, step);
}
constexpr auto pair_sinc_avx2 = pair_sinc_baseline;
size_t pair_sinc_fma(PairVoice& a, PairVoice& b, uint32_t& frac, float* bus, size_t frames, uint64_t step) {
    return fused::sinc_pair_loop(table().rows(), kTaps, kHalfTaps, kPhaseBits, a, b, frac, bus, frames, step);
}
#else
constexpr auto produce_sinc_avx2 = produce_sinc_baseline;
constexpr auto produce_stretched_avx2 = produce_stretched_baseline;
constexpr auto produce_sinc_fma = produce_sinc_baseline;
constexpr auto produce_stretched_fma = produce_stretched_baseline;
constexpr bool processor_has_fma() { return false; }
size_t pair_sinc_baseline(PairVoice& a, PairVoice& b, uint32_t& frac, float* bus, size_t frames, uint64_t step) {
    return plain::sinc_pair_loop(table().rows(), kTaps, kHalfTaps, kPhaseBits, a, b, frac, bus, frames, step);
}
constexpr auto pair_sinc_avx2 = pair_sinc_baseline;
constexpr auto pair_sinc_fma = pair_sinc_baseline;
#endif

#if SOFTHOST_HAS_AVX512_PATH
#define SOFTHOST_TARGET_AVX512 __attribute__((target("avx2,fma,avx512f,avx512vl")))
SOFTHOST_TARGET_AVX512 size_t produce_sinc_avx512(const float* left, const float* right, size_t& read, uint32_t& frac,
                                                  size_t fill, float* out, size_t frames, uint64_t step, int mirror) {
    return fused16::sinc_loop(table().rows(), kTaps, kHalfTaps, kPhaseBits, left, right, read, frac, fill, out, frames,
                              step, mirror);
}

SOFTHOST_TARGET_AVX512 size_t produce_stretched_avx512(const Table& t, const float* left, const float* right,
                                                       size_t& read, uint32_t& frac, size_t fill, float* out,
                                                       size_t frames, uint64_t step, int mirror) {
    return fused16::sinc_loop(t.rows(), t.taps, t.half, t.phase_bits, left, right, read, frac, fill, out, frames, step,
                              mirror);
}

SOFTHOST_TARGET_AVX512 size_t pair_sinc_avx512(PairVoice& a, PairVoice& b, uint32_t& frac, float* bus, size_t frames,
                                               uint64_t step) {
    return fused16::sinc_pair_loop(table().rows(), kTaps, kHalfTaps, kPhaseBits, a, b, frac, bus, frames, step);
}
#undef SOFTHOST_TARGET_AVX512

bool processor_has_avx512() {
    static const bool has = detail::processor_has_avx512();
    return has;
}
#else
// Never chosen where there is no such path (choose_simd_path).
constexpr auto produce_sinc_avx512 = produce_sinc_fma;
constexpr auto produce_stretched_avx512 = produce_stretched_fma;
constexpr auto pair_sinc_avx512 = pair_sinc_fma;
constexpr bool processor_has_avx512() { return false; }
#endif

} // namespace

size_t Resampler::reach(Resampling law, uint64_t step) noexcept {
    if (law == Resampling::linear) return 1;
    if (step <= kOne) return kHalfTaps;
    return half_of(scale_index(std::min(step, kMaxStep)));
}

bool Resampler::prepare(Resampling law, uint64_t from, uint64_t to) noexcept {
    if (law == Resampling::linear) return true;
    try {
        (void)table();
    } catch (...) {
        return false;
    }
    const uint64_t high = std::min(std::max(from, to), kMaxStep);
    if (high <= kOne) return true;
    // Every table from the first stretched one up to the step's: whatever
    // step a glide passes, and whatever narrower one a jump reads first,
    // finds its own, so that the kernels read follow from the steps alone
    // (the same bytes in every host of the process, whatever came before).
    const int last = scale_index(high);
    if (last <= built_through.load(std::memory_order_acquire)) return true;
    bool all = true;
    for (int index = 1; index <= last; ++index) all = build_table(index) && all;
    if (all) {
        int through = built_through.load(std::memory_order_relaxed);
        while (through < last && !built_through.compare_exchange_weak(through, last, std::memory_order_release)) {
        }
    }
    return all;
}

bool Resampler::wants_wide(Resampling law, uint64_t step) noexcept {
    return law != Resampling::linear && step > kOne && scale_index(std::min(step, kMaxStep)) > kInlineScales;
}

int Resampler::scale_here(uint64_t step) const noexcept {
    return std::min(scale_index(step), wide_ ? kScales : kInlineScales);
}

void Resampler::widen() noexcept {
    // Where the buffer still begins in the silence before the sound, more
    // of that silence goes in front, so that the widest kernel finds its
    // history at once.
    const size_t pad = silence_ > 0 && read_ < kWideHistory ? kWideHistory - read_ : 0;
    float* left = lent_->left;
    float* right = lent_->right;
    std::fill(left, left + pad, 0.0f);
    std::fill(right, right + pad, 0.0f);
    std::memcpy(left + pad, left_.data(), fill_ * sizeof(float));
    // Frames committed left only have no right channel to move.
    const size_t right_to = left_only_ != 0 ? std::min(left_only_from_, fill_) : fill_;
    std::memcpy(right + pad, right_.data(), right_to * sizeof(float));
    read_ += pad;
    fill_ += pad;
    silence_ += pad;
    // Silence is both its mirror and its negation, not its complement.
    if (same_from_ > 0) same_from_ += pad;
    if (opposite_from_ > 0) opposite_from_ += pad;
    complement_from_ += pad;
    left_only_from_ += pad;
    wide_ = true;
}

void Resampler::reset(Resampling law) noexcept {
    // Built once, outside any mixing (the host has it built up front); a
    // host that only interpolates linearly never pays for it.
    if (law != Resampling::linear) (void)table();
    law_ = law;
    wide_ = false;
    std::fill(left_.begin(), left_.begin() + kHistory, 0.0f);
    std::fill(right_.begin(), right_.begin() + kHistory, 0.0f);
    read_ = kHistory;
    frac_ = 0;
    fill_ = kHistory;
    silence_ = kHistory;
    same_from_ = 0;  // silence is both
    opposite_from_ = 0;
    complement_from_ = kHistory;  // but not its complement
    left_only_ = 0;
}

// The right channel of the frames committed left only, from the left one:
// exact, since the relation held between the integers.
void Resampler::write_right() noexcept {
    if (left_only_ == 0) return;
    const float* left = lbuf();
    float* right = rbuf();
    for (size_t i = left_only_from_; i < fill_; ++i)
        right[i] = left_only_ == detail::kSame ? left[i] : left_only_ == detail::kOpposite ? -left[i] : -left[i] - 1.0f;
    left_only_ = 0;
}

void Resampler::commit(size_t frames) noexcept {
    frames = std::min(frames, room());
    write_right();
    const float* left = lbuf();
    const float* right = rbuf();
    for (size_t i = fill_; i < fill_ + frames; ++i) {
        if (left[i] != right[i]) same_from_ = i + 1;
        if (left[i] != -right[i]) opposite_from_ = i + 1;
        if (left[i] != -right[i] - 1.0f) complement_from_ = i + 1;
    }
    fill_ += frames;
}

void Resampler::commit(size_t frames, unsigned holds) noexcept {
    frames = std::min(frames, room());
    write_right();
    if ((holds & detail::kSame) == 0) same_from_ = fill_ + frames;
    if ((holds & detail::kOpposite) == 0) opposite_from_ = fill_ + frames;
    if ((holds & detail::kComplement) == 0) complement_from_ = fill_ + frames;
    fill_ += frames;
}

// A kernel that reads a frame committed left only mostly takes the
// relation (it held from the first frame read) and reads no right channel;
// one that does not has the right channel written out first
// (mirror_for_read). The right channel is left out only once the relation
// has held over more frames than the band-limited kernel reaches on both
// sides of its position, so that this stays rare: at a change of relation.
unsigned Resampler::left_only() const noexcept {
    if (left_only_ != 0) return left_only_;
    constexpr size_t kLead = 2 * kMinHistory + 2;
    const unsigned relation = mirror_from(fill_ > kLead ? fill_ - kLead : 0);
    if (relation == 0) return 0;
    const size_t from = relation == detail::kSame ? same_from_ : relation == detail::kOpposite ? opposite_from_ : complement_from_;
    return from == 0 || from + kLead <= fill_ ? relation : 0u;
}

void Resampler::commit_left(size_t frames, unsigned relation) noexcept {
    frames = std::min(frames, room());
    if (relation != left_only()) {  // not what was offered: the right channel written out after all
        const float* left = lbuf();
        float* right = rbuf();
        for (size_t i = fill_; i < fill_ + frames; ++i)
            right[i] = relation == detail::kSame ? left[i] : relation == detail::kOpposite ? -left[i] : -left[i] - 1.0f;
        commit(frames, relation);
        return;
    }
    if (left_only_ == 0) left_only_from_ = fill_;
    left_only_ = relation;
    if (relation != detail::kSame) same_from_ = fill_ + frames;
    if (relation != detail::kOpposite) opposite_from_ = fill_ + frames;
    if (relation != detail::kComplement) complement_from_ = fill_ + frames;
    fill_ += frames;
}

void Resampler::compact(size_t keep) noexcept {
    if (read_ <= keep) return;
    // A large linear step may leave the position past the last committed
    // frame; the frames still to come keep their places relative to it.
    const size_t from = std::min(read_ - keep, fill_);
    float* left = lbuf();
    float* right = rbuf();
    std::memmove(left, left + from, (fill_ - from) * sizeof(float));
    // Frames committed left only have no right channel to move.
    const size_t right_to = left_only_ != 0 ? std::max(from, left_only_from_) : fill_;
    std::memmove(right, right + from, (right_to - from) * sizeof(float));
    read_ -= from;
    fill_ -= from;
    silence_ = silence_ > from ? silence_ - from : 0;
    same_from_ = same_from_ > from ? same_from_ - from : 0;
    opposite_from_ = opposite_from_ > from ? opposite_from_ - from : 0;
    complement_from_ = complement_from_ > from ? complement_from_ - from : 0;
    left_only_from_ = left_only_from_ > from ? left_only_from_ - from : 0;
}

size_t Resampler::input_wanted(size_t frames, uint64_t step) noexcept {
    if (frames == 0) return 0;
    step = std::min(step, kMaxStep);
    if (!wide_ && lent_ && law_ != Resampling::linear && step > kOne && scale_index(step) > kInlineScales) widen();
    const size_t capacity = this->capacity();
    frames = std::min<size_t>(frames, capacity);
    // The reach of the kernel produce() reads at this step.
    size_t reach = Resampler::reach(law_, step);
    if (law_ != Resampling::linear && step > kOne) {
        // (produce() reads this one or, with less history held, a narrower one.)
        const Table* t = table_to_read(scale_here(step), wide_ ? kScales : kInlineScales, capacity);
        reach = t ? static_cast<size_t>(t->half) : kHalfTaps;
    }
    const uint64_t ahead = (static_cast<uint64_t>(frac_) + static_cast<uint64_t>(frames - 1) * step) >> 32;
    const size_t beyond = static_cast<size_t>(ahead) + reach + 1;  // frames needed past read_
    if (read_ + beyond <= fill_) return 0;
    // The history this step's kernel needs; a larger step later finds at
    // least that much (and uses a narrower kernel until there is more).
    const size_t keep = std::max(kMinHistory, reach);
    if (read_ + beyond > capacity || read_ > keep + kSlack) compact(keep);
    return read_ + beyond <= fill_ ? 0 : std::min(read_ + beyond - fill_, room());
}

size_t Resampler::produce(float* out, size_t frames, uint64_t step, detail::SimdPath simd) noexcept {
    step = std::min(step, kMaxStep);
    if (law_ == Resampling::linear) {
        // The mixer's own loop (it interpolates as it adds to its bus), on
        // silence at unity gain: the values it adds, to the bit. The frames
        // committed stand for the buffer's end, so it reads no further.
        const unsigned mirror = mirror_for_read(read_);
        const detail::GainRun unity{{1.0f, 1.0f}, {0.0f, 0.0f}, 0};
        size_t made = 0;
        while (made < frames) {
            // A large step may have left the position past the last frame.
            const size_t committed = fill_ > read_ ? fill_ - read_ : 0;
            const size_t n = detail::linear_frames_within(committed, frac_, step, std::min(frames - made, detail::kLinearRun));
            if (n == 0) break;
            std::fill(out + 2 * made, out + 2 * (made + n), 0.0f);
            const size_t run = detail::add_linear(simd, out + 2 * made, nullptr, lbuf(), rbuf(), fill_, read_,
                                                  frac_, step, n, unity, 0.0f, mirror);
            advance(run, step);
            made += run;
            if (run < n) break;
        }
        return made;
    }
    const Table* stretched = nullptr;
    if (step > kOne) {
        // The step's own table, or, right after the step rose far above
        // what came before, the widest one the history held allows (it
        // holds enough again once the position has moved on that far).
        int index = scale_here(step);
        int limit = wide_ ? kScales : kInlineScales;
        const size_t held = read_ + 1;  // frames up to the position's
        if (half_of(index) > held) {
            const double widest = static_cast<double>(held / 4 * 4) / kHalfTaps;
            index = std::min(index, static_cast<int>(std::floor(std::log2(widest) * kScalesPerOctave)));
            while (index >= 1 && half_of(index) > held) --index;
            limit = index;
        }
        stretched = index >= 1 ? table_to_read(index, limit, held) : nullptr;
    }
    // The kernel's first frame: a relation that holds from there holds for
    // every frame this call reads.
    const size_t first = read_ + 1 - static_cast<size_t>(stretched ? stretched->half : kHalfTaps);
    const unsigned relation = mirror_for_read(first);
    const int mirror = relation == detail::kSame ? 1 : relation == detail::kOpposite ? -1 : relation == detail::kComplement ? -2 : 0;
    // The AVX2 path fuses its multiply-adds where the processor can; on
    // arm64 every path does. The avx512 path gives the fused loop's bytes
    // sixteen lanes at a time (and the AVX2 path's where the processor
    // lacks it).
    const bool sixteen = simd == detail::SimdPath::avx512 && processor_has_avx512();
    if (simd == detail::SimdPath::avx512 && !sixteen) simd = detail::SimdPath::avx2;
    const bool avx2 = simd == detail::SimdPath::avx2;
#if defined(__aarch64__)
    const bool fma = processor_has_fma();
#else
    const bool fma = avx2 && processor_has_fma();
#endif
    const float* left = lbuf();
    const float* right = rbuf();
    if (!stretched) {
        return sixteen ? produce_sinc_avx512(left, right, read_, frac_, fill_, out, frames, step, mirror)
               : fma     ? produce_sinc_fma(left, right, read_, frac_, fill_, out, frames, step, mirror)
               : avx2    ? produce_sinc_avx2(left, right, read_, frac_, fill_, out, frames, step, mirror)
                      : produce_sinc_baseline(left, right, read_, frac_, fill_, out, frames, step, mirror);
    }
    return sixteen ? produce_stretched_avx512(*stretched, left, right, read_, frac_, fill_, out, frames, step,
                                             mirror)
           : fma     ? produce_stretched_fma(*stretched, left, right, read_, frac_, fill_, out, frames, step, mirror)
           : avx2    ? produce_stretched_avx2(*stretched, left, right, read_, frac_, fill_, out, frames, step, mirror)
                  : produce_stretched_baseline(*stretched, left, right, read_, frac_, fill_, out, frames, step,
                                               mirror);
}

unsigned Resampler::pair_relation() noexcept { return mirror_for_read(read_ + 1 - kHalfTaps); }

size_t Resampler::add_pair(float* bus, Resampler& a, const detail::GainRun& a_gains, Resampler& b,
                           const detail::GainRun& b_gains, size_t frames, uint64_t step, detail::SimdPath simd) noexcept {
    if (a.law_ != Resampling::sinc || b.law_ != Resampling::sinc || step > kOne || step == 0 || a.frac_ != b.frac_) return 0;
    const unsigned relation_a = a.pair_relation();
    return add_pair(bus, PairPart{a, a_gains, relation_a}, PairPart{b, b_gains, b.pair_relation()}, frames, step, simd);
}

size_t Resampler::add_pair(float* bus, const PairPart& pa, const PairPart& pb, size_t frames, uint64_t step,
                           detail::SimdPath simd) noexcept {
    Resampler& a = pa.resampler;
    Resampler& b = pb.resampler;
    if (a.law_ != Resampling::sinc || b.law_ != Resampling::sinc || step > kOne || step == 0 || a.frac_ != b.frac_) return 0;
    auto mirror_of = [](unsigned relation) {
        return relation == detail::kSame ? 1 : relation == detail::kOpposite ? -1 : relation == detail::kComplement ? -2 : 0;
    };
    // (A voice's input may lie in its wide buffer, after a step far above.)
    PairVoice va{a.lbuf(), a.rbuf(), a.fill_, a.read_, mirror_of(pa.relation), pa.gains};
    PairVoice vb{b.lbuf(), b.rbuf(), b.fill_, b.read_, mirror_of(pb.relation), pb.gains};
    // The paths as produce() takes them.
    const bool sixteen = simd == detail::SimdPath::avx512 && processor_has_avx512();
    if (simd == detail::SimdPath::avx512 && !sixteen) simd = detail::SimdPath::avx2;
    const bool avx2 = simd == detail::SimdPath::avx2;
#if defined(__aarch64__)
    const bool fma = processor_has_fma();
#else
    const bool fma = avx2 && processor_has_fma();
#endif
    uint32_t frac = a.frac_;
    const size_t made = sixteen ? pair_sinc_avx512(va, vb, frac, bus, frames, step)
                        : fma     ? pair_sinc_fma(va, vb, frac, bus, frames, step)
                        : avx2    ? pair_sinc_avx2(va, vb, frac, bus, frames, step)
                               : pair_sinc_baseline(va, vb, frac, bus, frames, step);
    a.read_ = va.read;
    b.read_ = vb.read;
    a.frac_ = b.frac_ = frac;
    return made;
}

} // namespace softhost
