#include "mix_kernels.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace softhost::detail {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "16-bit input is read as the processor's own words");

namespace {

// The bodies: written so that the compiler vectorises them for the path it
// builds them for, element by element, without reordering any sum.
#define SOFTHOST_INLINE __attribute__((always_inline)) inline

// The 16-bit-scaled value of frame i's left and right sample.
template <InputFormat F>
SOFTHOST_INLINE void sample_values(const uint8_t* p, size_t i, int32_t& l, int32_t& r) {
    if constexpr (F == InputFormat::s16) {
        int16_t a, b;
        std::memcpy(&a, p + 4 * i, 2);
        std::memcpy(&b, p + 4 * i + 2, 2);
        l = a;
        r = b;
    } else if constexpr (F == InputFormat::u16) {
        uint16_t a, b;
        std::memcpy(&a, p + 4 * i, 2);
        std::memcpy(&b, p + 4 * i + 2, 2);
        l = static_cast<int32_t>(a) - 32768;
        r = static_cast<int32_t>(b) - 32768;
    } else if constexpr (F == InputFormat::s8) {
        l = static_cast<int32_t>(static_cast<int8_t>(p[2 * i])) * 256;
        r = static_cast<int32_t>(static_cast<int8_t>(p[2 * i + 1])) * 256;
    } else {
        l = (static_cast<int32_t>(p[2 * i]) - 128) * 256;
        r = (static_cast<int32_t>(p[2 * i + 1]) - 128) * 256;
    }
}

// What the running checks of a decode found: r ^ l, r + l and r + l again
// folded over the frames (all equal: the first is 0; all negated: the
// second is 0; all complements: the third is -1).
struct MirrorChecks {
    int32_t differ = 0, sum_or = 0, sum_and = -1;
    unsigned bits() const {
        return (differ == 0 ? kSame : 0u) | (sum_or == 0 ? kOpposite : 0u) | (sum_and == -1 ? kComplement : 0u);
    }
};

// The values are integers well inside a float's 24 bits, so the checks on
// them are checks on the floats.
template <InputFormat F, bool Right>
SOFTHOST_INLINE void decode_body(const uint8_t* p, size_t frames, float* left, float* right, MirrorChecks& m) {
    int32_t differ = m.differ, sum_or = m.sum_or, sum_and = m.sum_and;
    for (size_t i = 0; i < frames; ++i) {
        int32_t l, r;
        sample_values<F>(p, i, l, r);
        left[i] = static_cast<float>(l);
        if constexpr (Right) right[i] = static_cast<float>(r);
        differ |= r ^ l;
        sum_or |= r + l;
        sum_and &= r + l;
    }
    m.differ = differ;
    m.sum_or = sum_or;
    m.sum_and = sum_and;
}

// The right channel is left out only once the whole run is known to
// follow the left one; a run that does not is decoded again, whole.
template <InputFormat F>
SOFTHOST_INLINE unsigned decode_run(const uint8_t* p, size_t frames, float* left, float* right, unsigned skip) {
    MirrorChecks m;
    if (skip == 0) {
        decode_body<F, true>(p, frames, left, right, m);
        return m.bits();
    }
    decode_body<F, false>(p, frames, left, right, m);
    const unsigned bits = m.bits();
    if ((bits & skip) == 0) {
        MirrorChecks again;
        decode_body<F, true>(p, frames, left, right, again);
    }
    return bits;
}

template <bool Ramp, bool Send>
SOFTHOST_INLINE void add_body(float* __restrict bus, float* __restrict send, const float* __restrict in, size_t frames,
                              const GainRun& g, float level) {
    const float l0 = g.start[0], r0 = g.start[1], ls = g.slope[0], rs = g.slope[1];
    const int32_t first = static_cast<int32_t>(g.first);
    for (size_t i = 0; i < frames; ++i) {
        float gl = l0, gr = r0;
        if constexpr (Ramp) {
            const float k = static_cast<float>(first + static_cast<int32_t>(i));
            gl = l0 + ls * k;
            gr = r0 + rs * k;
        }
        const float pl = in[2 * i] * gl;
        const float pr = in[2 * i + 1] * gr;
        bus[2 * i] += pl;
        bus[2 * i + 1] += pr;
        if constexpr (Send) {
            send[2 * i] += pl * level;
            send[2 * i + 1] += pr * level;
        }
    }
}

// The positions of a run: no division, no fetch, a running sum.
SOFTHOST_INLINE void linear_positions(uint64_t start, uint64_t step, size_t frames, int32_t* at, float* f) {
    uint64_t p = start;
    for (size_t i = 0; i < frames; ++i) {
        at[i] = static_cast<int32_t>(p >> 32);
        f[i] = static_cast<float>(static_cast<uint32_t>(p) >> 8) * (1.0f / 16777216.0f);
        p += step;
    }
}

// The right channel's interpolation when it mirrors the left one, from the
// left one's a (the frame before) and t = (b - a) x f: c + (d - c) x f with
// c and d the mirrored frames, to the bit. (d - c is a - b exactly, and
// rounding to nearest is symmetric, so (d - c) x f is -t exactly; 0 - a
// keeps the +0 a mirrored zero has.)
template <unsigned M>
SOFTHOST_INLINE float mirrored(float xl, float a, float t) {
    if constexpr (M == kSame) return xl;
    else if constexpr (M == kOpposite) return (0.0f - a) - t;
    else return (-1.0f - a) - t;
}

template <bool Ramp, bool Send, unsigned M>
SOFTHOST_INLINE void linear_rest(float* __restrict bus, float* __restrict send, const float* __restrict left,
                                 const float* __restrict right, const int32_t* at, const float* f, size_t from,
                                 size_t frames, const GainRun& g, float level);

template <bool Ramp, bool Send, unsigned M>
SOFTHOST_INLINE void linear_body(float* __restrict bus, float* __restrict send, const float* __restrict left,
                                 const float* __restrict right, uint32_t frac, uint64_t step, size_t frames,
                                 const GainRun& g, float level, size_t) {
    int32_t at[kLinearRun];
    float f[kLinearRun];
    linear_positions(frac, step, frames, at, f);
    linear_rest<Ramp, Send, M>(bus, send, left, right, at, f, 0, frames, g, level);
}

template <bool Ramp, bool Send, unsigned M>
SOFTHOST_INLINE void linear_rest(float* __restrict bus, float* __restrict send, const float* __restrict left,
                                 const float* __restrict right, const int32_t* at, const float* f, size_t from,
                                 size_t frames, const GainRun& g, float level) {
    const float l0 = g.start[0], r0 = g.start[1], ls = g.slope[0], rs = g.slope[1];
    const int32_t first = static_cast<int32_t>(g.first);
    for (size_t i = from; i < frames; ++i) {
        const int32_t k = at[i];
        const float a = left[k], b = left[k + 1];
        const float t = (b - a) * f[i];
        const float xl = a + t;
        float xr;
        if constexpr (M == 0) {
            const float c = right[k], d = right[k + 1];
            xr = c + (d - c) * f[i];
        } else {
            xr = mirrored<M>(xl, a, t);
        }
        float gl = l0, gr = r0;
        if constexpr (Ramp) {
            const float j = static_cast<float>(first + static_cast<int32_t>(i));
            gl = l0 + ls * j;
            gr = r0 + rs * j;
        }
        const float pl = xl * gl;
        const float pr = xr * gr;
        bus[2 * i] += pl;
        bus[2 * i + 1] += pr;
        if constexpr (Send) {
            send[2 * i] += pl * level;
            send[2 * i + 1] += pr * level;
        }
    }
}

SOFTHOST_INLINE uint64_t pcm_body(const float* __restrict in, int16_t* __restrict out, size_t values) {
    uint32_t clipped = 0;
    for (size_t i = 0; i < values; ++i) {
        const float x = in[i];
        clipped += (x >= 32767.5f) | (x < -32768.5f);
        float v = x > 32767.0f ? 32767.0f : x;
        v = v < -32768.0f ? -32768.0f : v;
        v = v == v ? v : 0.0f;
        // Adding and taking away 1.5 x 2^23 rounds to the nearest integer,
        // ties to even, on every path.
        v = (v + 12582912.0f) - 12582912.0f;
        out[i] = static_cast<int16_t>(static_cast<int32_t>(v));
    }
    return clipped;
}

#if SOFTHOST_HAS_AVX2_PATH
// AVX2: 16-bit frames eight a round, a frame in each 32-bit lane, and the
// checks of the right channel against the left in the same registers.
template <bool Right>
SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE void decode_s16_avx2(const uint8_t* p, size_t frames, float* left, float* right,
                                                          MirrorChecks& m) {
    if (frames < 8) return decode_body<InputFormat::s16, Right>(p, frames, left, right, m);
    __m256i differ = _mm256_setzero_si256(), sum_or = differ, sum_and = _mm256_set1_epi32(-1);
    // The last round ends on the last frame, going over some of the
    // previous round's again (the same values and checks).
    for (size_t i = 0; i < frames; i += 8) {
        if (i + 8 > frames) i = frames - 8;
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * i));
        const __m256i l = _mm256_srai_epi32(_mm256_slli_epi32(x, 16), 16);
        const __m256i r = _mm256_srai_epi32(x, 16);
        _mm256_storeu_ps(left + i, _mm256_cvtepi32_ps(l));
        if constexpr (Right) _mm256_storeu_ps(right + i, _mm256_cvtepi32_ps(r));
        differ = _mm256_or_si256(differ, _mm256_xor_si256(r, l));
        const __m256i sum = _mm256_add_epi32(r, l);
        sum_or = _mm256_or_si256(sum_or, sum);
        sum_and = _mm256_and_si256(sum_and, sum);
    }
    // Folded: any lane that differs keeps the check off.
    if (!_mm256_testz_si256(differ, differ)) m.differ = 1;
    if (!_mm256_testz_si256(sum_or, sum_or)) m.sum_or = 1;
    if (!_mm256_testc_si256(sum_and, _mm256_set1_epi32(-1))) m.sum_and = 0;
}

SOFTHOST_TARGET_AVX2 unsigned decode_s16_run_avx2(const uint8_t* p, size_t frames, float* left, float* right,
                                                   unsigned skip) {
    MirrorChecks m;
    if (skip == 0) {
        decode_s16_avx2<true>(p, frames, left, right, m);
        return m.bits();
    }
    decode_s16_avx2<false>(p, frames, left, right, m);
    const unsigned bits = m.bits();
    if ((bits & skip) == 0) {
        MirrorChecks again;
        decode_s16_avx2<true>(p, frames, left, right, again);
    }
    return bits;
}

// AVX2, reading up to the output rate (a step of at most one frame): eight
// outputs lie within nine neighbouring input frames, so two loads and a
// permutation bring their neighbours without a gather. The arithmetic is
// the scalar loop's, operation for operation.
struct LinearGainsAvx2 {
    __m256 l0, r0, ls, rs, lv;
};

// Eight output frames from input frame k0 on: `rel` the frames of the
// outputs relative to k0, `fv` their fractions.
template <bool Ramp, bool Send, unsigned M>
SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE void linear8_avx2(float* __restrict bus, float* __restrict send,
                                                       const float* __restrict left, const float* __restrict right,
                                                       int32_t k0, __m256i rel, __m256 fv, size_t i, int32_t first,
                                                       const LinearGainsAvx2& g) {
    const __m256 a = _mm256_permutevar8x32_ps(_mm256_loadu_ps(left + k0), rel);
    const __m256 b = _mm256_permutevar8x32_ps(_mm256_loadu_ps(left + k0 + 1), rel);
    const __m256 t = _mm256_mul_ps(_mm256_sub_ps(b, a), fv);
    const __m256 xl = _mm256_add_ps(a, t);
    __m256 xr;
    if constexpr (M == 0) {
        const __m256 c = _mm256_permutevar8x32_ps(_mm256_loadu_ps(right + k0), rel);
        const __m256 d = _mm256_permutevar8x32_ps(_mm256_loadu_ps(right + k0 + 1), rel);
        xr = _mm256_add_ps(c, _mm256_mul_ps(_mm256_sub_ps(d, c), fv));
    } else if constexpr (M == kSame) {
        xr = xl;
    } else {
        const __m256 k = _mm256_set1_ps(M == kOpposite ? 0.0f : -1.0f);
        xr = _mm256_sub_ps(_mm256_sub_ps(k, a), t);
    }
    __m256 gl = g.l0, gr = g.r0;
    if constexpr (Ramp) {
        const __m256 j = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(first + static_cast<int32_t>(i)),
                                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
        gl = _mm256_add_ps(g.l0, _mm256_mul_ps(g.ls, j));
        gr = _mm256_add_ps(g.r0, _mm256_mul_ps(g.rs, j));
    }
    const __m256 pl = _mm256_mul_ps(xl, gl);
    const __m256 pr = _mm256_mul_ps(xr, gr);
    // Interleaved again: frames i..i+3, then i+4..i+7.
    const __m256 lo = _mm256_unpacklo_ps(pl, pr);  // 0 1 | 4 5
    const __m256 hi = _mm256_unpackhi_ps(pl, pr);  // 2 3 | 6 7
    const __m256 first4 = _mm256_permute2f128_ps(lo, hi, 0x20);
    const __m256 last4 = _mm256_permute2f128_ps(lo, hi, 0x31);
    float* o = bus + 2 * i;
    _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), first4));
    _mm256_storeu_ps(o + 8, _mm256_add_ps(_mm256_loadu_ps(o + 8), last4));
    if constexpr (Send) {
        float* q = send + 2 * i;
        _mm256_storeu_ps(q, _mm256_add_ps(_mm256_loadu_ps(q), _mm256_mul_ps(first4, g.lv)));
        _mm256_storeu_ps(q + 8, _mm256_add_ps(_mm256_loadu_ps(q + 8), _mm256_mul_ps(last4, g.lv)));
    }
}

template <bool Ramp, bool Send, unsigned M>
SOFTHOST_TARGET_AVX2 void linear_avx2(float* __restrict bus, float* __restrict send, const float* __restrict left,
                                      const float* __restrict right, uint32_t frac, uint64_t step, size_t frames,
                                      const GainRun& g, float level, size_t readable) {
    size_t i = 0;
    if (step <= (1ull << 32)) {
        const LinearGainsAvx2 gains{_mm256_set1_ps(g.start[0]), _mm256_set1_ps(g.start[1]), _mm256_set1_ps(g.slope[0]),
                                    _mm256_set1_ps(g.slope[1]), _mm256_set1_ps(level)};
        const int32_t first = static_cast<int32_t>(g.first);
        // The positions of frames i..i+3 and i+4..i+7, 32.32, moved on by
        // eight steps a round: the same running sum as the scalar loop.
        const long long s64 = static_cast<long long>(step);
        const long long f64 = static_cast<long long>(frac);
        __m256i p_lo = _mm256_setr_epi64x(f64, f64 + s64, f64 + 2 * s64, f64 + 3 * s64);
        __m256i p_hi = _mm256_add_epi64(p_lo, _mm256_set1_epi64x(4 * s64));
        const __m256i eight = _mm256_set1_epi64x(8 * s64);
        const __m256 unit = _mm256_set1_ps(1.0f / 16777216.0f);
        for (; i + 8 <= frames; i += 8) {
            // Whole parts (high words) and fractions (low words) in frame order.
            const __m256 plo = _mm256_castsi256_ps(p_lo), phi = _mm256_castsi256_ps(p_hi);
            const __m256i whole = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(plo, phi, 0xDD)), 0xD8);
            const __m256i part = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(plo, phi, 0x88)), 0xD8);
            const int32_t k0 = _mm256_cvtsi256_si32(whole);
            if (static_cast<size_t>(k0) + 9 > readable) break;  // the loads would pass the buffer
            p_lo = _mm256_add_epi64(p_lo, eight);
            p_hi = _mm256_add_epi64(p_hi, eight);
            const __m256i rel = _mm256_sub_epi32(whole, _mm256_set1_epi32(k0));
            const __m256 fv = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(part, 8)), unit);
            linear8_avx2<Ramp, Send, M>(bus, send, left, right, k0, rel, fv, i, first, gains);
        }
    }
    if (i < frames) {
        int32_t at[kLinearRun];
        float f[kLinearRun];
        linear_positions(static_cast<uint64_t>(frac) + static_cast<uint64_t>(i) * step, step, frames - i, at + i, f + i);
        linear_rest<Ramp, Send, M>(bus, send, left, right, at, f, i, frames, g, level);
    }
}
#endif

#if SOFTHOST_HAS_AVX2_PATH
// AVX2: to 16 bits sixteen values a round. The conversion rounds as the
// baseline's addition of 1.5 x 2^23 does (both in the current rounding
// mode, to nearest by default), so the values are the same.
SOFTHOST_TARGET_AVX2 uint64_t pcm_avx2(const float* __restrict in, int16_t* __restrict out, size_t values) {
    uint64_t clipped = 0;
    size_t i = 0;
    const __m256 high = _mm256_set1_ps(32767.0f), low = _mm256_set1_ps(-32768.0f);
    const __m256 over = _mm256_set1_ps(32767.5f), under = _mm256_set1_ps(-32768.5f);
    for (; i + 16 <= values; i += 16) {
        __m256i words[2];
        for (int h = 0; h < 2; ++h) {
            const __m256 x = _mm256_loadu_ps(in + i + 8 * h);
            const __m256 outside = _mm256_or_ps(_mm256_cmp_ps(x, over, _CMP_GE_OQ), _mm256_cmp_ps(x, under, _CMP_LT_OQ));
            clipped += static_cast<uint64_t>(__builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(outside))));
            // min/max answer their second operand for NaN: clamp first, then
            // zero what is not a number.
            __m256 v = _mm256_min_ps(x, high);
            v = _mm256_max_ps(v, low);
            v = _mm256_and_ps(v, _mm256_cmp_ps(x, x, _CMP_ORD_Q));
            words[h] = _mm256_cvtps_epi32(v);
        }
        // packs works within 128-bit lanes: put the halves back in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(words[0], words[1]), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
    }
    return clipped + pcm_body(in + i, out + i, values - i);
}
#endif

// Dispatch on the constant parts of a run: ramp or not, send or not, and
// the mirror of the right channel.
#define SOFTHOST_LINEAR_MIRRORS(LINEAR, RAMP, SEND)                                                               \
    switch (mirror) {                                                                                             \
    case kSame: return LINEAR<RAMP, SEND, kSame>(bus, send, l, r, frac, step, n, g, level, readable);            \
    case kOpposite: return LINEAR<RAMP, SEND, kOpposite>(bus, send, l, r, frac, step, n, g, level, readable);    \
    case kComplement: return LINEAR<RAMP, SEND, kComplement>(bus, send, l, r, frac, step, n, g, level, readable); \
    default: return LINEAR<RAMP, SEND, 0>(bus, send, l, r, frac, step, n, g, level, readable);                   \
    }

#define SOFTHOST_KERNELS(NS, TARGET, LINEAR, DECODE_S16)                                                          \
    namespace NS {                                                                                                \
    TARGET unsigned decode(InputFormat f, const uint8_t* p, size_t n, float* l, float* r, unsigned skip) {        \
        switch (f) {                                                                                              \
        case InputFormat::s16: return DECODE_S16(p, n, l, r, skip);                                               \
        case InputFormat::u16: return decode_run<InputFormat::u16>(p, n, l, r, skip);                             \
        case InputFormat::s8: return decode_run<InputFormat::s8>(p, n, l, r, skip);                               \
        case InputFormat::u8: return decode_run<InputFormat::u8>(p, n, l, r, skip);                               \
        }                                                                                                         \
        return 0;                                                                                                 \
    }                                                                                                             \
    TARGET void add(float* bus, float* send, const float* in, size_t n, const GainRun& g, float level) {          \
        const bool ramp = g.slope[0] != 0.0f || g.slope[1] != 0.0f;                                               \
        if (ramp) {                                                                                               \
            if (send) add_body<true, true>(bus, send, in, n, g, level);                                           \
            else add_body<true, false>(bus, send, in, n, g, level);                                               \
        } else {                                                                                                  \
            if (send) add_body<false, true>(bus, send, in, n, g, level);                                          \
            else add_body<false, false>(bus, send, in, n, g, level);                                              \
        }                                                                                                         \
    }                                                                                                             \
    TARGET void linear(float* bus, float* send, const float* l, const float* r, uint32_t frac, uint64_t step,     \
                       size_t n, const GainRun& g, float level, size_t readable, unsigned mirror) {              \
        const bool ramp = g.slope[0] != 0.0f || g.slope[1] != 0.0f;                                               \
        if (ramp) {                                                                                               \
            if (send) { SOFTHOST_LINEAR_MIRRORS(LINEAR, true, true) }                                             \
            else { SOFTHOST_LINEAR_MIRRORS(LINEAR, true, false) }                                                 \
        } else {                                                                                                  \
            if (send) { SOFTHOST_LINEAR_MIRRORS(LINEAR, false, true) }                                            \
            else { SOFTHOST_LINEAR_MIRRORS(LINEAR, false, false) }                                                \
        }                                                                                                         \
    }                                                                                                             \
    }

SOFTHOST_KERNELS(baseline, , linear_body, decode_run<InputFormat::s16>)
#if SOFTHOST_HAS_AVX2_PATH
SOFTHOST_KERNELS(avx2, SOFTHOST_TARGET_AVX2, linear_avx2, decode_s16_run_avx2)
#endif

} // namespace

unsigned decode(SimdPath path, InputFormat format, const uint8_t* p, size_t frames, float* left, float* right,
                unsigned skip) noexcept {
    if (skip != kSame && skip != kOpposite && skip != kComplement) skip = 0;
#if SOFTHOST_HAS_AVX2_PATH
    if (path == SimdPath::avx2) return avx2::decode(format, p, frames, left, right, skip);
#endif
    (void)path;
    return baseline::decode(format, p, frames, left, right, skip);
}

void add_voice(SimdPath path, float* bus, float* send, const float* in, size_t frames, const GainRun& gains,
               float send_level) noexcept {
#if SOFTHOST_HAS_AVX2_PATH
    if (path == SimdPath::avx2) return avx2::add(bus, send, in, frames, gains, send_level);
#endif
    (void)path;
    baseline::add(bus, send, in, frames, gains, send_level);
}

void add_linear(SimdPath path, float* bus, float* send, const float* left, const float* right, size_t capacity,
                size_t read, uint32_t frac, uint64_t step, size_t frames, const GainRun& gains, float send_level,
                unsigned mirror) noexcept {
    if (frames > kLinearRun) frames = kLinearRun;
    const size_t readable = capacity > read ? capacity - read : 0;
#if SOFTHOST_HAS_AVX2_PATH
    if (path == SimdPath::avx2)
        return avx2::linear(bus, send, left + read, right + read, frac, step, frames, gains, send_level, readable, mirror);
#endif
    (void)path;
    baseline::linear(bus, send, left + read, right + read, frac, step, frames, gains, send_level, readable, mirror);
}

uint64_t to_pcm16(SimdPath path, const float* in, int16_t* out, size_t values) noexcept {
#if SOFTHOST_HAS_AVX2_PATH
    if (path == SimdPath::avx2) return pcm_avx2(in, out, values);
#endif
    (void)path;
    return pcm_body(in, out, values);
}

} // namespace softhost::detail
