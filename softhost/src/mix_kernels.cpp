#include "mix_kernels.h"

#include <algorithm>
#include <cstring>

// The loops pass eight-float vectors between inlined internal helpers, so
// the ABI note about passing them does not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"

#if defined(__x86_64__) || defined(__i386__)
// GCC 12 reads the AVX-512 intrinsics' deliberately undefined pass-through
// operands as uninitialised once they are inlined; the warning is about
// the header, not this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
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

// The relation a packed run's decode finds: the half's own, and with a
// left channel all zeros (silence) both equality and negation.
SOFTHOST_INLINE unsigned packed_bits(unsigned relation, bool all_zero) {
    if (relation == kComplement) return kComplement;  // -l - 1 is neither l nor -l
    return all_zero ? (kSame | kOpposite) : relation;
}

template <unsigned R, bool Right>
SOFTHOST_INLINE int32_t packed_body(const uint8_t* __restrict in, size_t frames, float* __restrict left,
                                    float* __restrict right) {
    int32_t any = 0;
    for (size_t i = 0; i < frames; ++i) {
        int16_t w;
        std::memcpy(&w, in + 2 * i, 2);
        const int32_t l = w;
        left[i] = static_cast<float>(l);
        if constexpr (Right) right[i] = static_cast<float>(R == kSame ? l : R == kOpposite ? 0 - l : -l - 1);
        any |= l;
    }
    return any;
}

template <unsigned R>
SOFTHOST_INLINE unsigned packed_run(const uint8_t* in, size_t frames, float* left, float* right, unsigned skip) {
    // The bits follow from the left channel alone, so the right one is
    // written in the same pass wherever the skip is not sure to hold.
    const bool sure = R == kComplement ? skip == kComplement : skip == R;
    if (sure) return packed_bits(R, packed_body<R, false>(in, frames, left, right) == 0);
    if (skip == 0 || R == kComplement) return packed_bits(R, packed_body<R, true>(in, frames, left, right) == 0);
    // The other of equality and negation holds only on silence.
    const unsigned bits = packed_bits(R, packed_body<R, false>(in, frames, left, right) == 0);
    if ((bits & skip) == 0) packed_body<R, true>(in, frames, left, right);
    return bits;
}

// The left samples of frames whose right channel follows, checked as
// decode_body checks them, a block at a time: a half of true stereo stops
// after its first block.
SOFTHOST_INLINE unsigned pack_scalar(const uint8_t* p, size_t frames, uint8_t* left) {
    MirrorChecks m;
    for (size_t at = 0; at < frames; at += 256) {
        const size_t n = std::min<size_t>(256, frames - at);
        int32_t differ = m.differ, sum_or = m.sum_or, sum_and = m.sum_and;
        for (size_t i = at; i < at + n; ++i) {
            int32_t l, r;
            sample_values<InputFormat::s16>(p, i, l, r);
            const int16_t w = static_cast<int16_t>(l);
            std::memcpy(left + 2 * i, &w, 2);
            differ |= r ^ l;
            sum_or |= r + l;
            sum_and &= r + l;
        }
        m.differ = differ;
        m.sum_or = sum_or;
        m.sum_and = sum_and;
        if (m.bits() == 0) return 0;
    }
    const unsigned bits = m.bits();
    return (bits & kSame) ? kSame : (bits & kOpposite) ? kOpposite : (bits & kComplement) ? kComplement : 0u;
}

// Frame i of a complement half with a silent stretch: whether it is a
// complement pair, or silent, noting the stretch (false: neither, or a
// second stretch).
struct SilentStretch {
    uint32_t from = 0, to = 0;
    bool note(size_t i) {
        if (from == to) {
            from = static_cast<uint32_t>(i);
            to = from + 1;
            return true;
        }
        if (i != to) return false;
        ++to;
        return true;
    }
};

SOFTHOST_INLINE bool pack_complement_frame(const uint8_t* p, size_t i, uint8_t* left, SilentStretch& silent) {
    int32_t l, r;
    sample_values<InputFormat::s16>(p, i, l, r);
    const int16_t w = static_cast<int16_t>(l);
    std::memcpy(left + 2 * i, &w, 2);
    if (r == -l - 1) return true;
    return l == 0 && r == 0 && silent.note(i);
}

SOFTHOST_INLINE bool pack_complement_scalar(const uint8_t* p, size_t frames, uint8_t* left, uint32_t& silent_from,
                                            uint32_t& silent_to) {
    SilentStretch silent;
    for (size_t i = 0; i < frames; ++i) {
        if (!pack_complement_frame(p, i, left, silent)) return false;
    }
    silent_from = silent.from;
    silent_to = silent.to;
    return true;
}

// How a run's gains move (GainRun): constant, along a straight line, or
// along a cubic.
enum Gains { kConstant, kLine, kCubic };

SOFTHOST_INLINE Gains gains_kind(const GainRun& g) {
    return g.per_frame > 0.0f ? kCubic : g.slope[0] != 0.0f || g.slope[1] != 0.0f ? kLine : kConstant;
}

// Frame i's gains of a run.
template <int G>
SOFTHOST_INLINE void gains_at(const GainRun& g, size_t i, float& gl, float& gr) {
    if constexpr (G == kCubic) {
        const float t = static_cast<float>(static_cast<int32_t>(g.first) + static_cast<int32_t>(i)) * g.per_frame;
        gl = g.start[0] + t * (g.slope[0] + t * (g.bend[0] + t * g.twist[0]));
        gr = g.start[1] + t * (g.slope[1] + t * (g.bend[1] + t * g.twist[1]));
    } else if constexpr (G == kLine) {
        const float k = static_cast<float>(static_cast<int32_t>(g.first) + static_cast<int32_t>(i));
        gl = g.start[0] + g.slope[0] * k;
        gr = g.start[1] + g.slope[1] * k;
    } else {
        gl = g.start[0];
        gr = g.start[1];
    }
}

template <int G, bool Send>
SOFTHOST_INLINE void add_body(float* __restrict bus, float* __restrict send, const float* __restrict in, size_t frames,
                              const GainRun& g, float level) {
    for (size_t i = 0; i < frames; ++i) {
        float gl, gr;
        gains_at<G>(g, i, gl, gr);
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

// The whole frame and the fraction (24 bits, as a float) of a 32.32
// position.
SOFTHOST_INLINE int32_t frame_of(uint64_t p) { return static_cast<int32_t>(p >> 32); }
SOFTHOST_INLINE float fraction_of(uint64_t p) {
    return static_cast<float>(static_cast<uint32_t>(p) >> 8) * (1.0f / 16777216.0f);
}

// The right channel's interpolation when it mirrors the left one, from the
// left one's a (the frame before) and t = (b - a) x f: c + (d - c) x f with
// c and d the mirrored frames, to the bit. (d - c is a - b exactly, and
// rounding to nearest is symmetric, so (d - c) x f is -t exactly; 0 - a
// keeps the +0 a mirrored zero has.)
template <unsigned M, class V>
SOFTHOST_INLINE V mirrored(V xl, V a, V t) {
    if constexpr (M == kSame) return xl;
    else if constexpr (M == kOpposite) return (0.0f - a) - t;
    else return (-1.0f - a) - t;
}

// One output frame of the linear law from the frames a, b (left) and c, d
// (right) on either side of its position, at fraction f, times its gains:
// what it adds to the bus. Every path and width does exactly these
// operations, lane by lane, so all give the same bytes.
template <unsigned M, class V>
SOFTHOST_INLINE void linear_products(V a, V b, V c, V d, V f, V gl, V gr, V& pl, V& pr) {
    const V t = (b - a) * f;
    const V xl = a + t;
    V xr;
    if constexpr (M == 0) xr = c + (d - c) * f;
    else xr = mirrored<M>(xl, a, t);
    pl = xl * gl;
    pr = xr * gr;
}

// The linear law one frame at a time, from output frame `from` on.
template <int G, bool Send, unsigned M>
SOFTHOST_INLINE void linear_body(float* __restrict bus, float* __restrict send, const float* __restrict left,
                                 const float* __restrict right, uint32_t frac, uint64_t step, size_t from, size_t frames,
                                 const GainRun& g, float level) {
    uint64_t p = static_cast<uint64_t>(frac) + static_cast<uint64_t>(from) * step;
    for (size_t i = from; i < frames; ++i, p += step) {
        const int32_t k = frame_of(p);
        float gl, gr;
        gains_at<G>(g, i, gl, gr);
        float pl, pr;
        linear_products<M>(left[k], left[k + 1], M == 0 ? right[k] : 0.0f, M == 0 ? right[k + 1] : 0.0f, fraction_of(p),
                           gl, gr, pl, pr);
        bus[2 * i] += pl;
        bus[2 * i + 1] += pr;
        if constexpr (Send) {
            send[2 * i] += pl * level;
            send[2 * i + 1] += pr * level;
        }
    }
}

template <int G, bool Send, unsigned M>
SOFTHOST_INLINE void linear_scalar(float* bus, float* send, const float* left, const float* right, uint32_t frac,
                                   uint64_t step, size_t frames, size_t, const GainRun& g, float level) {
    linear_body<G, Send, M>(bus, send, left, right, frac, step, 0, frames, g, level);
}

// A pair of voices, one frame at a time, from output frame `from` on: the
// linear law's operations for each (linear_products), added in turn. With
// Ramps, each voice's gains follow its cubic (a voice at rest comes as the
// cubic of per_frame 0, whose value is its start to the bit); without,
// they are the runs' starts.
template <bool Ramps, unsigned MA, unsigned MB>
SOFTHOST_INLINE void pair_body(float* __restrict bus, const float* __restrict al, const float* __restrict ar,
                               const float* __restrict bl, const float* __restrict br, uint32_t frac, uint64_t step,
                               size_t from, size_t frames, const GainRun& ga, const GainRun& gb) {
    uint64_t p = static_cast<uint64_t>(frac) + static_cast<uint64_t>(from) * step;
    for (size_t i = from; i < frames; ++i, p += step) {
        const int32_t k = frame_of(p);
        const float f = fraction_of(p);
        float gal, gar, gbl, gbr;
        gains_at<Ramps ? kCubic : kConstant>(ga, i, gal, gar);
        gains_at<Ramps ? kCubic : kConstant>(gb, i, gbl, gbr);
        float pl, pr, ql, qr;
        linear_products<MA>(al[k], al[k + 1], MA == 0 ? ar[k] : 0.0f, MA == 0 ? ar[k + 1] : 0.0f, f, gal, gar, pl, pr);
        linear_products<MB>(bl[k], bl[k + 1], MB == 0 ? br[k] : 0.0f, MB == 0 ? br[k + 1] : 0.0f, f, gbl, gbr, ql, qr);
        bus[2 * i] = (bus[2 * i] + pl) + ql;
        bus[2 * i + 1] = (bus[2 * i + 1] + pr) + qr;
    }
}

template <bool Ramps, unsigned MA, unsigned MB>
SOFTHOST_INLINE void pair_scalar(float* bus, const float* al, const float* ar, const float* bl, const float* br,
                                 uint32_t frac, uint64_t step, size_t frames, size_t, const GainRun& ga,
                                 const GainRun& gb) {
    pair_body<Ramps, MA, MB>(bus, al, ar, bl, br, frac, step, 0, frames, ga, gb);
}

#if SOFTHOST_HAS_AVX2_PATH
// The one hand-written loop, kept for its measured lead on a whole render
// of 64 voices (the benchmarks' ring scene, --resampler linear): the scalar
// loop below compiled for AVX2 took 0.39 s of CPU against 0.26 s, and the
// same law written once with vector extensions (eight frames a round, a
// permutation for the neighbours; the same bytes) about 296 ms against
// 270 ms (perf stat, 15 runs each), 10% behind, with 4% more instructions
// (callgrind). The decode and the conversion, written once, came out level.
//
// AVX2, reading up to the output rate (a step of at most one frame): eight
// outputs lie within nine neighbouring input frames, so two loads and a
// permutation bring their neighbours without a gather. The arithmetic is
// the scalar loop's, operation for operation.
// The frame of each lane in a round of eight (Positions8::split): 0 1 4 5 |
// 2 3 6 7, the order the position vectors give without a crossing of their
// halves, and the one in which two unpacks interleave the channels.
SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE __m256i lane_frames() { return _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7); }

struct LinearGainsAvx2 {
    __m256 l0, r0, ls, rs, lv;
    __m256 lb, rb, lt, rt, pf;  // a cubic's bend and twist, and its per_frame
};

// Eight output frames from input frame k0 on (the first `valid` of them
// mixed): `rel` the frames of the outputs relative to k0, `fv` their
// fractions.
template <int G, bool Send, unsigned M>
SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE void linear8_avx2(float* __restrict bus, float* __restrict send,
                                                       const float* __restrict left, const float* __restrict right,
                                                       int32_t k0, __m256i rel, __m256 fv, size_t i, int32_t first,
                                                       const LinearGainsAvx2& g, int valid) {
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
    if constexpr (G == kCubic) {
        const __m256 j = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(first + static_cast<int32_t>(i)),
                                                             lane_frames()));
        const __m256 t = _mm256_mul_ps(j, g.pf);
        gl = _mm256_add_ps(g.l0, _mm256_mul_ps(t, _mm256_add_ps(g.ls, _mm256_mul_ps(t, _mm256_add_ps(g.lb, _mm256_mul_ps(t, g.lt))))));
        gr = _mm256_add_ps(g.r0, _mm256_mul_ps(t, _mm256_add_ps(g.rs, _mm256_mul_ps(t, _mm256_add_ps(g.rb, _mm256_mul_ps(t, g.rt))))));
    } else if constexpr (G == kLine) {
        const __m256 j = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(first + static_cast<int32_t>(i)),
                                                             lane_frames()));
        gl = _mm256_add_ps(g.l0, _mm256_mul_ps(g.ls, j));
        gr = _mm256_add_ps(g.r0, _mm256_mul_ps(g.rs, j));
    }
    const __m256 pl = _mm256_mul_ps(xl, gl);
    const __m256 pr = _mm256_mul_ps(xr, gr);
    // Interleaved again: the lanes hold frames 0 1 4 5 | 2 3 6 7, so the
    // two unpacks give frames i..i+3, then i+4..i+7.
    const __m256 first4 = _mm256_unpacklo_ps(pl, pr);
    const __m256 last4 = _mm256_unpackhi_ps(pl, pr);
    float* o = bus + 2 * i;
    float* q = Send ? send + 2 * i : nullptr;
    if (valid == 8) {
        _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), first4));
        _mm256_storeu_ps(o + 8, _mm256_add_ps(_mm256_loadu_ps(o + 8), last4));
        if constexpr (Send) {
            _mm256_storeu_ps(q, _mm256_add_ps(_mm256_loadu_ps(q), _mm256_mul_ps(first4, g.lv)));
            _mm256_storeu_ps(q + 8, _mm256_add_ps(_mm256_loadu_ps(q + 8), _mm256_mul_ps(last4, g.lv)));
        }
        return;
    }
    // The last frames of a run: the lanes past them neither read nor
    // written (two floats a frame).
    const __m256i floats = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i m0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), floats);
    const __m256i m1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid - 4), floats);
    _mm256_maskstore_ps(o, m0, _mm256_add_ps(_mm256_maskload_ps(o, m0), first4));
    _mm256_maskstore_ps(o + 8, m1, _mm256_add_ps(_mm256_maskload_ps(o + 8, m1), last4));
    if constexpr (Send) {
        _mm256_maskstore_ps(q, m0, _mm256_add_ps(_mm256_maskload_ps(q, m0), _mm256_mul_ps(first4, g.lv)));
        _mm256_maskstore_ps(q + 8, m1, _mm256_add_ps(_mm256_maskload_ps(q + 8, m1), _mm256_mul_ps(last4, g.lv)));
    }
}

// Eight output positions frac + j x step (32.32) at once, moved on by
// eight steps a round: the same running sum as the scalar loops. A round
// gives the first frame read, each frame's offset from it and its
// fraction, as the linear loops interpolate them.
struct Positions8 {
    __m256i lo, hi, eight;
    // `frac`: the first position (32.32), at most a frame past the buffer's
    // start (a run resumed further on adds its frames' steps).
    SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE Positions8(uint64_t frac, uint64_t step) {
        const long long s64 = static_cast<long long>(step);
        const long long f64 = static_cast<long long>(frac);
        lo = _mm256_setr_epi64x(f64, f64 + s64, f64 + 2 * s64, f64 + 3 * s64);
        hi = _mm256_add_epi64(lo, _mm256_set1_epi64x(4 * s64));
        eight = _mm256_set1_epi64x(8 * s64);
    }
    // The first frame of this round, and the whole parts and fractions of
    // its eight positions in the lanes' order (lane_frames()).
    SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE int32_t split(__m256i& whole, __m256i& part) const {
        const __m256 plo = _mm256_castsi256_ps(lo), phi = _mm256_castsi256_ps(hi);
        whole = _mm256_castps_si256(_mm256_shuffle_ps(plo, phi, 0xDD));
        part = _mm256_castps_si256(_mm256_shuffle_ps(plo, phi, 0x88));
        return _mm256_cvtsi256_si32(whole);
    }
    SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE void advance() {
        lo = _mm256_add_epi64(lo, eight);
        hi = _mm256_add_epi64(hi, eight);
    }
    // Each frame's offset from the first, and its fraction (its top 24 bits).
    SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE static void offsets(__m256i whole, __m256i part, int32_t k0, __m256i& rel,
                                                             __m256& fv) {
        rel = _mm256_sub_epi32(whole, _mm256_set1_epi32(k0));
        fv = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(part, 8)), _mm256_set1_ps(1.0f / 16777216.0f));
    }
};

template <int G, bool Send, unsigned M>
SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE void linear_avx2(float* __restrict bus, float* __restrict send,
                                                      const float* __restrict left, const float* __restrict right,
                                                      uint32_t frac, uint64_t step, size_t frames, size_t readable,
                                                      const GainRun& g, float level) {
    size_t i = 0;
    if (step <= (1ull << 32)) {
        const LinearGainsAvx2 gains{_mm256_set1_ps(g.start[0]), _mm256_set1_ps(g.start[1]), _mm256_set1_ps(g.slope[0]),
                                    _mm256_set1_ps(g.slope[1]), _mm256_set1_ps(level),
                                    _mm256_set1_ps(g.bend[0]),  _mm256_set1_ps(g.bend[1]),
                                    _mm256_set1_ps(g.twist[0]), _mm256_set1_ps(g.twist[1]),
                                    _mm256_set1_ps(g.per_frame)};
        const int32_t first = static_cast<int32_t>(g.first);
        Positions8 at(frac, step);
        __m256i whole, part, rel;
        __m256 fv;
        for (; i + 8 <= frames; i += 8) {
            const int32_t k0 = at.split(whole, part);
            if (static_cast<size_t>(k0) + 9 > readable) break;  // the loads would pass the buffer
            at.advance();
            Positions8::offsets(whole, part, k0, rel, fv);
            linear8_avx2<G, Send, M>(bus, send, left, right, k0, rel, fv, i, first, gains, 8);
        }
        if (i < frames && i + 8 > frames) {  // the last few, as one more round
            const int32_t k0 = at.split(whole, part);
            if (static_cast<size_t>(k0) + 9 <= readable) {
                Positions8::offsets(whole, part, k0, rel, fv);
                linear8_avx2<G, Send, M>(bus, send, left, right, k0, rel, fv, i, first, gains,
                                            static_cast<int>(frames - i));
                i = frames;
            }
        }
    }
    if (i < frames) linear_body<G, Send, M>(bus, send, left, right, frac, step, i, frames, g, level);
}
// One voice's products of eight output frames (linear8_avx2's arithmetic,
// constant gains), interleaved: frames i..i+3 in `first4`, i+4..i+7 in
// `last4`.
template <unsigned M>
SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE void pair8_products_avx2(const float* __restrict left, const float* __restrict right,
                                                              int32_t k0, __m256i rel, __m256 fv, __m256 gl, __m256 gr,
                                                              __m256& first4, __m256& last4) {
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
    const __m256 pl = _mm256_mul_ps(xl, gl);
    const __m256 pr = _mm256_mul_ps(xr, gr);
    first4 = _mm256_unpacklo_ps(pl, pr);  // the lanes' frame order (Positions8)
    last4 = _mm256_unpackhi_ps(pl, pr);
}

// A cubic's gains of eight frames from frame i of a run (linear8_avx2's
// arithmetic for a ramp).
struct CubicAvx2 {
    __m256 l0, r0, ls, rs, lb, rb, lt, rt, pf;
    int32_t first;
    SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE explicit CubicAvx2(const GainRun& g)
        : l0(_mm256_set1_ps(g.start[0])), r0(_mm256_set1_ps(g.start[1])), ls(_mm256_set1_ps(g.slope[0])),
          rs(_mm256_set1_ps(g.slope[1])), lb(_mm256_set1_ps(g.bend[0])), rb(_mm256_set1_ps(g.bend[1])),
          lt(_mm256_set1_ps(g.twist[0])), rt(_mm256_set1_ps(g.twist[1])), pf(_mm256_set1_ps(g.per_frame)),
          first(static_cast<int32_t>(g.first)) {}
    SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE void at(size_t i, __m256& gl, __m256& gr) const {
        const __m256 j = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(first + static_cast<int32_t>(i)),
                                                             lane_frames()));
        const __m256 t = _mm256_mul_ps(j, pf);
        gl = _mm256_add_ps(l0, _mm256_mul_ps(t, _mm256_add_ps(ls, _mm256_mul_ps(t, _mm256_add_ps(lb, _mm256_mul_ps(t, lt))))));
        gr = _mm256_add_ps(r0, _mm256_mul_ps(t, _mm256_add_ps(rs, _mm256_mul_ps(t, _mm256_add_ps(rb, _mm256_mul_ps(t, rt))))));
    }
};

// A pair of voices, eight frames a round where the step is at most one
// frame (as linear_avx2), the bus loaded and stored once for both.
template <bool Ramps, unsigned MA, unsigned MB>
SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE void pair_avx2(float* __restrict bus, const float* __restrict al,
                                                    const float* __restrict ar, const float* __restrict bl,
                                                    const float* __restrict br, uint32_t frac, uint64_t step,
                                                    size_t frames, size_t readable, const GainRun& ga,
                                                    const GainRun& gb, size_t start = 0) {
    // From frame `start` on (the frames before it mixed already).
    size_t i = start;
    if (step <= (1ull << 32)) {
        __m256 gal = _mm256_set1_ps(ga.start[0]), gar = _mm256_set1_ps(ga.start[1]);
        __m256 gbl = _mm256_set1_ps(gb.start[0]), gbr = _mm256_set1_ps(gb.start[1]);
        const CubicAvx2 ca(ga), cb(gb);
        Positions8 at(static_cast<uint64_t>(frac) + static_cast<uint64_t>(start) * step, step);
        __m256i whole, part, rel;
        __m256 fv;
        for (; i + 8 <= frames; i += 8) {
            const int32_t k0 = at.split(whole, part);
            if (static_cast<size_t>(k0) + 9 > readable) break;  // the loads would pass a buffer
            at.advance();
            Positions8::offsets(whole, part, k0, rel, fv);
            if constexpr (Ramps) {
                ca.at(i, gal, gar);
                cb.at(i, gbl, gbr);
            }
            __m256 a4, a8, b4, b8;
            pair8_products_avx2<MA>(al, ar, k0, rel, fv, gal, gar, a4, a8);
            pair8_products_avx2<MB>(bl, br, k0, rel, fv, gbl, gbr, b4, b8);
            float* o = bus + 2 * i;
            _mm256_storeu_ps(o, _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(o), a4), b4));
            _mm256_storeu_ps(o + 8, _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(o + 8), a8), b8));
        }
    }
    if (i < frames) pair_body<Ramps, MA, MB>(bus, al, ar, bl, br, frac, step, i, frames, ga, gb);
}

#if SOFTHOST_HAS_AVX512_PATH
#define SOFTHOST_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512vl")))

// The sixteen-lane pair loop's lanes: frames 0 1 8 9 | 2 3 10 11 | 4 5 12 13
// | 6 7 14 15, so that the two unpacks of a round's products (which work
// within each quarter) give frames i..i+7, then i+8..i+15.
constexpr int kLaneFrames16[16] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};

SOFTHOST_TARGET_AVX512 SOFTHOST_INLINE __m512i lane_frames16() {
    return _mm512_setr_epi32(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
}

// Positions8 sixteen at a time, the same exact 64-bit positions, worked
// out in 32-bit lanes: each lane's offset from the round's first frame,
// j * step, split into its whole and fraction, is added to the round's
// start (a scalar), its fraction's carry taken from the sum. The 64-bit
// lanes took eight shuffles a round to narrow, and shuffles were what the
// loop waited on.
struct Positions16 {
    __m512i whole_steps, fraction_steps;  // per lane, j * step's whole and fraction
    uint64_t start, stride;               // the round's first position; 16 steps
    SOFTHOST_TARGET_AVX512 SOFTHOST_INLINE Positions16(uint32_t frac, uint64_t step) : start(frac), stride(16 * step) {
        alignas(64) int32_t w[16], f[16];
        for (int j = 0; j < 16; ++j) {
            const uint64_t offset = static_cast<uint64_t>(kLaneFrames16[j]) * step;
            w[j] = static_cast<int32_t>(offset >> 32);
            f[j] = static_cast<int32_t>(static_cast<uint32_t>(offset));
        }
        whole_steps = _mm512_load_si512(w);
        fraction_steps = _mm512_load_si512(f);
    }
    // The round's first frame; `rel` each lane's frame from it, `part` each
    // lane's fraction (the low 32 bits of its position).
    SOFTHOST_TARGET_AVX512 SOFTHOST_INLINE int32_t split(__m512i& rel, __m512i& part) const {
        part = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(start))), fraction_steps);
        const __mmask16 carry = _mm512_cmplt_epu32_mask(part, fraction_steps);
        rel = _mm512_mask_add_epi32(whole_steps, carry, whole_steps, _mm512_set1_epi32(1));
        return static_cast<int32_t>(start >> 32);
    }
    SOFTHOST_TARGET_AVX512 SOFTHOST_INLINE void advance() { start += stride; }
};

// pair8_products_avx2 in sixteen lanes: frames i..i+7 in `first8`,
// i+8..i+15 in `last8`.
template <unsigned M>
SOFTHOST_TARGET_AVX512 SOFTHOST_INLINE void pair16_products(const float* __restrict left, const float* __restrict right,
                                                           int32_t k0, __m512i rel, __m512 fv, __m512 gl, __m512 gr,
                                                           __m512& first8, __m512& last8) {
    const __m512 a = _mm512_permutexvar_ps(rel, _mm512_loadu_ps(left + k0));
    const __m512 b = _mm512_permutexvar_ps(rel, _mm512_loadu_ps(left + k0 + 1));
    const __m512 t = _mm512_mul_ps(_mm512_sub_ps(b, a), fv);
    const __m512 xl = _mm512_add_ps(a, t);
    __m512 xr;
    if constexpr (M == 0) {
        const __m512 c = _mm512_permutexvar_ps(rel, _mm512_loadu_ps(right + k0));
        const __m512 d = _mm512_permutexvar_ps(rel, _mm512_loadu_ps(right + k0 + 1));
        xr = _mm512_add_ps(c, _mm512_mul_ps(_mm512_sub_ps(d, c), fv));
    } else if constexpr (M == kSame) {
        xr = xl;
    } else {
        const __m512 k = _mm512_set1_ps(M == kOpposite ? 0.0f : -1.0f);
        xr = _mm512_sub_ps(_mm512_sub_ps(k, a), t);
    }
    const __m512 pl = _mm512_mul_ps(xl, gl);
    const __m512 pr = _mm512_mul_ps(xr, gr);
    first8 = _mm512_unpacklo_ps(pl, pr);
    last8 = _mm512_unpackhi_ps(pl, pr);
}

// CubicAvx2 sixteen frames at a time.
struct Cubic16 {
    __m512 l0, r0, ls, rs, lb, rb, lt, rt, pf;
    int32_t first;
    SOFTHOST_TARGET_AVX512 SOFTHOST_INLINE explicit Cubic16(const GainRun& g)
        : l0(_mm512_set1_ps(g.start[0])), r0(_mm512_set1_ps(g.start[1])), ls(_mm512_set1_ps(g.slope[0])),
          rs(_mm512_set1_ps(g.slope[1])), lb(_mm512_set1_ps(g.bend[0])), rb(_mm512_set1_ps(g.bend[1])),
          lt(_mm512_set1_ps(g.twist[0])), rt(_mm512_set1_ps(g.twist[1])), pf(_mm512_set1_ps(g.per_frame)),
          first(static_cast<int32_t>(g.first)) {}
    SOFTHOST_TARGET_AVX512 SOFTHOST_INLINE void at(size_t i, __m512& gl, __m512& gr) const {
        const __m512 j = _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_set1_epi32(first + static_cast<int32_t>(i)),
                                                             lane_frames16()));
        const __m512 t = _mm512_mul_ps(j, pf);
        gl = _mm512_add_ps(l0, _mm512_mul_ps(t, _mm512_add_ps(ls, _mm512_mul_ps(t, _mm512_add_ps(lb, _mm512_mul_ps(t, lt))))));
        gr = _mm512_add_ps(r0, _mm512_mul_ps(t, _mm512_add_ps(rs, _mm512_mul_ps(t, _mm512_add_ps(rb, _mm512_mul_ps(t, rt))))));
    }
};

// pair_avx2 sixteen frames a round, each frame worked out with the same
// operations in the same order (so the same bytes); the last frames of a
// run go on in pair_avx2's rounds.
template <bool Ramps, unsigned MA, unsigned MB>
SOFTHOST_TARGET_AVX512 SOFTHOST_INLINE void pair_avx512(float* __restrict bus, const float* __restrict al,
                                                        const float* __restrict ar, const float* __restrict bl,
                                                        const float* __restrict br, uint32_t frac, uint64_t step,
                                                        size_t frames, size_t readable, const GainRun& ga,
                                                        const GainRun& gb) {
    size_t i = 0;
    if (step <= (1ull << 32)) {
        __m512 gal = _mm512_set1_ps(ga.start[0]), gar = _mm512_set1_ps(ga.start[1]);
        __m512 gbl = _mm512_set1_ps(gb.start[0]), gbr = _mm512_set1_ps(gb.start[1]);
        const Cubic16 ca(ga), cb(gb);
        Positions16 at(frac, step);
        __m512i rel, part;
        for (; i + 16 <= frames; i += 16) {
            const int32_t k0 = at.split(rel, part);
            if (static_cast<size_t>(k0) + 17 > readable) break;  // the loads would pass a buffer
            at.advance();
            const __m512 fv =
                _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(part, 8)), _mm512_set1_ps(1.0f / 16777216.0f));
            if constexpr (Ramps) {
                ca.at(i, gal, gar);
                cb.at(i, gbl, gbr);
            }
            __m512 a8, a16, b8, b16;
            pair16_products<MA>(al, ar, k0, rel, fv, gal, gar, a8, a16);
            pair16_products<MB>(bl, br, k0, rel, fv, gbl, gbr, b8, b16);
            float* o = bus + 2 * i;
            _mm512_storeu_ps(o, _mm512_add_ps(_mm512_add_ps(_mm512_loadu_ps(o), a8), b8));
            _mm512_storeu_ps(o + 16, _mm512_add_ps(_mm512_add_ps(_mm512_loadu_ps(o + 16), a16), b16));
        }
    }
    pair_avx2<Ramps, MA, MB>(bus, al, ar, bl, br, frac, step, frames, readable, ga, gb, i);
}
#endif
// pack_scalar on AVX2, sixteen frames a round (the shifts of
// decode_s16_body_avx2, and the left words packed back in frame order).
SOFTHOST_TARGET_AVX2 unsigned pack_avx2(const uint8_t* p, size_t frames, uint8_t* left) {
    __m256i differ = _mm256_setzero_si256(), sum_or = _mm256_setzero_si256(), sum_and = _mm256_set1_epi32(-1);
    size_t i = 0;
    for (; i + 16 <= frames; i += 16) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * i));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * i + 32));
        const __m256i l0 = _mm256_srai_epi32(_mm256_slli_epi32(v0, 16), 16);
        const __m256i l1 = _mm256_srai_epi32(_mm256_slli_epi32(v1, 16), 16);
        const __m256i r0 = _mm256_srai_epi32(v0, 16);
        const __m256i r1 = _mm256_srai_epi32(v1, 16);
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(l0, l1), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(left + 2 * i), words);
        const __m256i s0 = _mm256_add_epi32(l0, r0), s1 = _mm256_add_epi32(l1, r1);
        differ = _mm256_or_si256(differ, _mm256_or_si256(_mm256_xor_si256(l0, r0), _mm256_xor_si256(l1, r1)));
        sum_or = _mm256_or_si256(sum_or, _mm256_or_si256(s0, s1));
        sum_and = _mm256_and_si256(sum_and, _mm256_and_si256(s0, s1));
        if ((i & 255) == 240) {  // a block's end: does anything still hold?
            const bool same = _mm256_testz_si256(differ, differ);
            const bool opposite = _mm256_testz_si256(sum_or, sum_or);
            const bool complement = _mm256_testc_si256(sum_and, _mm256_set1_epi32(-1));
            if (!same && !opposite && !complement) return 0;
        }
    }
    alignas(32) int32_t d[8], o[8], a[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(d), differ);
    _mm256_store_si256(reinterpret_cast<__m256i*>(o), sum_or);
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), sum_and);
    MirrorChecks m;
    for (int lane = 0; lane < 8; ++lane) {
        m.differ |= d[lane];
        m.sum_or |= o[lane];
        m.sum_and &= a[lane];
    }
    for (; i < frames; ++i) {
        int32_t l, r;
        sample_values<InputFormat::s16>(p, i, l, r);
        const int16_t w = static_cast<int16_t>(l);
        std::memcpy(left + 2 * i, &w, 2);
        m.differ |= r ^ l;
        m.sum_or |= r + l;
        m.sum_and &= r + l;
    }
    const unsigned bits = m.bits();
    return (bits & kSame) ? kSame : (bits & kOpposite) ? kOpposite : (bits & kComplement) ? kComplement : 0u;
}

// pack_complement_scalar on AVX2: eight frames a round where all are
// complement pairs, frame by frame where some are not.
SOFTHOST_TARGET_AVX2 bool pack_complement_avx2(const uint8_t* p, size_t frames, uint8_t* left, uint32_t& silent_from,
                                               uint32_t& silent_to) {
    SilentStretch silent;
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * i));
        const __m256i l = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
        const __m256i r = _mm256_srai_epi32(v, 16);
        const __m256i sum = _mm256_add_epi32(l, r);  // -1 for a complement pair
        if (_mm256_testc_si256(sum, _mm256_set1_epi32(-1))) {
            const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(l), _mm256_extracti128_si256(l, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(left + 2 * i), words);
            continue;
        }
        for (size_t k = i; k < i + 8; ++k) {
            if (!pack_complement_frame(p, k, left, silent)) return false;
        }
    }
    for (; i < frames; ++i) {
        if (!pack_complement_frame(p, i, left, silent)) return false;
    }
    silent_from = silent.from;
    silent_to = silent.to;
    return true;
}

// packed_body on AVX2: eight samples a round, widened and converted; the
// right channel made in integers first, as the frame had it.
template <unsigned R, bool Right>
SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE int32_t packed_body_avx2(const uint8_t* __restrict in, size_t frames,
                                                              float* __restrict left, float* __restrict right) {
    __m256i any = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256i l = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i)));
        _mm256_storeu_ps(left + i, _mm256_cvtepi32_ps(l));
        if constexpr (Right) {
            __m256i r = l;
            if constexpr (R == kOpposite) r = _mm256_sub_epi32(_mm256_setzero_si256(), l);
            if constexpr (R == kComplement) r = _mm256_xor_si256(l, _mm256_set1_epi32(-1));  // -l - 1
            _mm256_storeu_ps(right + i, _mm256_cvtepi32_ps(r));
        }
        any = _mm256_or_si256(any, l);
    }
    const int32_t rest = packed_body<R, Right>(in + 2 * i, frames - i, left + i, right + i);
    return rest | (_mm256_testz_si256(any, any) ? 0 : 1);
}

template <unsigned R>
SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE unsigned packed_run_avx2(const uint8_t* in, size_t frames, float* left,
                                                             float* right, unsigned skip) {
    const bool sure = R == kComplement ? skip == kComplement : skip == R;
    if (sure) return packed_bits(R, packed_body_avx2<R, false>(in, frames, left, right) == 0);
    if (skip == 0 || R == kComplement) return packed_bits(R, packed_body_avx2<R, true>(in, frames, left, right) == 0);
    const unsigned bits = packed_bits(R, packed_body_avx2<R, false>(in, frames, left, right) == 0);
    if ((bits & skip) == 0) packed_body_avx2<R, true>(in, frames, left, right);
    return bits;
}

SOFTHOST_TARGET_AVX2 unsigned decode_packed_avx2(unsigned relation, const uint8_t* in, size_t frames, float* left,
                                                 float* right, unsigned skip) {
    switch (relation) {
    case kSame: return packed_run_avx2<kSame>(in, frames, left, right, skip);
    case kOpposite: return packed_run_avx2<kOpposite>(in, frames, left, right, skip);
    default: return packed_run_avx2<kComplement>(in, frames, left, right, skip);
    }
}

// Signed 16-bit input, eight frames a round: a frame is one 32-bit lane
// (left in its low half), so two shifts give both values as the scalar
// loop has them, and the checks fold lane by lane (the same bits: they are
// ORs and ANDs of the same integers). The compiler's own vectorisation of
// decode_body packs and unpacks the words instead, at about twice the
// instructions (callgrind, the ring scene's 128 voices).
template <bool Right>
SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE void decode_s16_body_avx2(const uint8_t* p, size_t frames, float* left,
                                                               float* right, MirrorChecks& m) {
    __m256i differ = _mm256_setzero_si256(), sum_or = _mm256_setzero_si256(), sum_and = _mm256_set1_epi32(-1);
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * i));
        const __m256i l = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
        const __m256i r = _mm256_srai_epi32(v, 16);
        _mm256_storeu_ps(left + i, _mm256_cvtepi32_ps(l));
        if constexpr (Right) _mm256_storeu_ps(right + i, _mm256_cvtepi32_ps(r));
        const __m256i sum = _mm256_add_epi32(l, r);
        differ = _mm256_or_si256(differ, _mm256_xor_si256(l, r));
        sum_or = _mm256_or_si256(sum_or, sum);
        sum_and = _mm256_and_si256(sum_and, sum);
    }
    alignas(32) int32_t d[8], o[8], a[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(d), differ);
    _mm256_store_si256(reinterpret_cast<__m256i*>(o), sum_or);
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), sum_and);
    for (int lane = 0; lane < 8; ++lane) {
        m.differ |= d[lane];
        m.sum_or |= o[lane];
        m.sum_and &= a[lane];
    }
    if (i < frames) decode_body<InputFormat::s16, Right>(p + 4 * i, frames - i, left + i, right + i, m);
}

// decode_run for signed 16-bit input, on the loop above.
SOFTHOST_TARGET_AVX2 unsigned decode_s16_avx2(const uint8_t* p, size_t frames, float* left, float* right,
                                              unsigned skip) {
    MirrorChecks m;
    if (skip == 0) {
        decode_s16_body_avx2<true>(p, frames, left, right, m);
        return m.bits();
    }
    decode_s16_body_avx2<false>(p, frames, left, right, m);
    const unsigned bits = m.bits();
    if ((bits & skip) == 0) {
        MirrorChecks again;
        decode_s16_body_avx2<true>(p, frames, left, right, again);
    }
    return bits;
}

#endif

// To 16 bits, the same law value by value and eight at a time: clamped,
// NaN to 0, then cut toward zero by the conversion, or first rounded to the
// nearest, ties to even: adding and taking away 1.5 x 2^23 does that on
// every path. `outside`: what the rounding takes beyond 16 bits. The
// eight-wide form is spelled out because the compiler leaves the
// value-by-value loop scalar.
template <bool TowardZero, class F, class I>
SOFTHOST_INLINE F pcm_round(F x, I& outside, I& nan) {
    if constexpr (TowardZero) outside = (x >= 32768.0f) | (x <= -32769.0f);
    else outside = (x >= 32767.5f) | (x < -32768.5f);
    nan = x != x;
    F v = x > 32767.0f ? F{} + 32767.0f : x;
    v = v < -32768.0f ? F{} - 32768.0f : v;
    v = v == v ? v : F{};
    if constexpr (TowardZero) return v;
    else return (v + 12582912.0f) - 12582912.0f;
}

// Eight floats: one AVX register, or two SSE2 registers on the baseline
// (as in the band-limited loop).
typedef float f8 __attribute__((vector_size(32)));
typedef int32_t i8 __attribute__((vector_size(32)));
typedef int16_t s16x8 __attribute__((vector_size(16)));

template <class V>
SOFTHOST_INLINE V load(const void* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

typedef uint32_t u32x8 __attribute__((vector_size(32)));

// TPDF dither for value `index` of the output: the difference of two
// uniform 16-bit numbers, from -1 to 1 LSB (the halves of one hash of the
// index, so any value of any run is found without the ones before it, and
// the same on every path: integers, and a float made of them exactly).
template <class U>
SOFTHOST_INLINE U dither_hash(U x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

template <bool TowardZero, bool Dither>
SOFTHOST_INLINE uint64_t pcm_body(const float* __restrict in, int16_t* __restrict out, size_t values, uint64_t& nans,
                                  uint32_t seed, uint32_t index) {
    i8 outside8 = {}, nan8 = {};  // counts, lane by lane
    size_t i = 0;
    for (; i + 8 <= values; i += 8) {
        i8 outside, nan;
        f8 x = load<f8>(in + i);
        if constexpr (Dither) {
            const u32x8 lanes = {0, 1, 2, 3, 4, 5, 6, 7};
            const u32x8 h = dither_hash((lanes + (index + static_cast<uint32_t>(i))) * 0x9e3779b9u + seed);
            const i8 steps = __builtin_convertvector(h >> 16, i8) - __builtin_convertvector(h & 0xffffu, i8);
            const f8 d = __builtin_convertvector(steps, f8) * (1.0f / 65536.0f);
            x = x != 0.0f ? x + d : x;  // silence stays silent; a NaN stays one
        }
        const f8 v = pcm_round<TowardZero>(x, outside, nan);
        outside8 -= outside;  // a comparison's true is -1
        nan8 -= nan;
        const s16x8 words = __builtin_convertvector(__builtin_convertvector(v, i8), s16x8);
        std::memcpy(out + i, &words, sizeof words);
    }
    uint64_t clipped = 0;
    nans = 0;
    for (int lane = 0; lane < 8; ++lane) {
        clipped += static_cast<uint32_t>(outside8[lane]);
        nans += static_cast<uint32_t>(nan8[lane]);
    }
    for (; i < values; ++i) {
        bool outside, nan;
        float x = in[i];
        if constexpr (Dither) {
            const uint32_t h = dither_hash((index + static_cast<uint32_t>(i)) * 0x9e3779b9u + seed);
            const int32_t steps = static_cast<int32_t>(h >> 16) - static_cast<int32_t>(h & 0xffffu);
            const float d = static_cast<float>(steps) * (1.0f / 65536.0f);
            if (x != 0.0f) x += d;
        }
        const float v = pcm_round<TowardZero>(x, outside, nan);
        clipped += outside ? 1 : 0;
        nans += nan ? 1 : 0;
        out[i] = static_cast<int16_t>(static_cast<int32_t>(v));
    }
    return clipped;
}

#if SOFTHOST_HAS_AVX2_PATH
// pcm_body<false, true> on AVX2, sixteen values a round: the same dither
// (dither_hash's integers), the same clamp (NaN to 0 first, then min and
// max, which keep every other value as the comparisons do) and the same
// rounding; the two halves packed to words at once. The compiled
// vector-extension loop blends where min and max do and packs eight at a
// time: BM_Pcm16/1 took 48 us a second of output with it, 40 us with this.
// Eight values from `at` on, rounded to 32-bit integers; the lanes'
// counts of values beyond 16 bits and of NaNs go up.
SOFTHOST_TARGET_AVX2 SOFTHOST_INLINE __m256i pcm8_dithered_avx2(const float* __restrict in, size_t at, uint32_t seed,
                                                            uint32_t index, __m256i& outside8, __m256i& nan8) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 step = _mm256_set1_ps(1.0f / 65536.0f);
    __m256 x = _mm256_loadu_ps(in + at);
    __m256i h = _mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<int32_t>(index + static_cast<uint32_t>(at))));
    h = _mm256_add_epi32(_mm256_mullo_epi32(h, _mm256_set1_epi32(static_cast<int32_t>(0x9e3779b9u))),
                         _mm256_set1_epi32(static_cast<int32_t>(seed)));
    h = _mm256_xor_si256(h, _mm256_srli_epi32(h, 16));
    h = _mm256_mullo_epi32(h, _mm256_set1_epi32(0x7feb352d));
    h = _mm256_xor_si256(h, _mm256_srli_epi32(h, 15));
    h = _mm256_mullo_epi32(h, _mm256_set1_epi32(static_cast<int32_t>(0x846ca68bu)));
    h = _mm256_xor_si256(h, _mm256_srli_epi32(h, 16));
    const __m256i steps = _mm256_sub_epi32(_mm256_srli_epi32(h, 16), _mm256_and_si256(h, _mm256_set1_epi32(0xffff)));
    const __m256 d = _mm256_mul_ps(_mm256_cvtepi32_ps(steps), step);
    const __m256 sounding = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_NEQ_UQ);  // silence stays silent
    x = _mm256_blendv_ps(x, _mm256_add_ps(x, d), sounding);
    const __m256 beyond = _mm256_or_ps(_mm256_cmp_ps(x, _mm256_set1_ps(32767.5f), _CMP_GE_OQ),
                                       _mm256_cmp_ps(x, _mm256_set1_ps(-32768.5f), _CMP_LT_OQ));
    const __m256 number = _mm256_cmp_ps(x, x, _CMP_ORD_Q);
    outside8 = _mm256_sub_epi32(outside8, _mm256_castps_si256(beyond));
    nan8 = _mm256_add_epi32(nan8, _mm256_add_epi32(_mm256_castps_si256(number), _mm256_set1_epi32(1)));
    __m256 v = _mm256_and_ps(x, number);
    v = _mm256_max_ps(_mm256_min_ps(v, _mm256_set1_ps(32767.0f)), _mm256_set1_ps(-32768.0f));
    v = _mm256_sub_ps(_mm256_add_ps(v, _mm256_set1_ps(12582912.0f)), _mm256_set1_ps(12582912.0f));
    return _mm256_cvttps_epi32(v);
}

SOFTHOST_TARGET_AVX2 uint64_t pcm_dithered_avx2(const float* __restrict in, int16_t* __restrict out, size_t values,
                                                uint64_t& nans, uint32_t seed, uint32_t index) {
    __m256i outside8 = _mm256_setzero_si256(), nan8 = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 16 <= values; i += 16) {
        const __m256i a = pcm8_dithered_avx2(in, i, seed, index, outside8, nan8);
        const __m256i b = pcm8_dithered_avx2(in, i + 8, seed, index, outside8, nan8);
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), words);
    }
    alignas(32) uint32_t o[8], n[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(o), outside8);
    _mm256_store_si256(reinterpret_cast<__m256i*>(n), nan8);
    uint64_t clipped = 0, not_numbers = 0;
    for (int lane = 0; lane < 8; ++lane) {
        clipped += o[lane];
        not_numbers += n[lane];
    }
    uint64_t rest_nans = 0;
    if (i < values)
        clipped += pcm_body<false, true>(in + i, out + i, values - i, rest_nans, seed, index + static_cast<uint32_t>(i));
    nans = not_numbers + rest_nans;
    return clipped;
}
#endif

// Dispatch on the constant parts of a run: ramp or not, send or not, and
// the mirror of the right channel.
#define SOFTHOST_LINEAR_MIRRORS(LINEAR, RAMP, SEND)                                                           \
    switch (mirror) {                                                                                  \
    case kSame: return LINEAR<RAMP, SEND, kSame>(bus, send, l, r, frac, step, n, readable, g, level);       \
    case kOpposite: return LINEAR<RAMP, SEND, kOpposite>(bus, send, l, r, frac, step, n, readable, g, level); \
    case kComplement: return LINEAR<RAMP, SEND, kComplement>(bus, send, l, r, frac, step, n, readable, g, level); \
    default: return LINEAR<RAMP, SEND, 0>(bus, send, l, r, frac, step, n, readable, g, level);              \
    }

// The second voice's mirror of a pair, the first's being MA.
#define SOFTHOST_PAIR_SECOND(PAIR, RAMPS, MA)                                                                  \
    switch (mb) {                                                                                      \
    case kSame: return PAIR<RAMPS, MA, kSame>(bus, al, ar, bl, br, frac, step, n, readable, ga, gb);          \
    case kOpposite: return PAIR<RAMPS, MA, kOpposite>(bus, al, ar, bl, br, frac, step, n, readable, ga, gb);  \
    case kComplement: return PAIR<RAMPS, MA, kComplement>(bus, al, ar, bl, br, frac, step, n, readable, ga, gb); \
    default: return PAIR<RAMPS, MA, 0>(bus, al, ar, bl, br, frac, step, n, readable, ga, gb);                 \
    }

#define SOFTHOST_PAIR_FIRST(PAIR, RAMPS)                                                                \
    switch (ma) {                                                                                   \
    case kSame: { SOFTHOST_PAIR_SECOND(PAIR, RAMPS, kSame) }                                        \
    case kOpposite: { SOFTHOST_PAIR_SECOND(PAIR, RAMPS, kOpposite) }                                \
    case kComplement: { SOFTHOST_PAIR_SECOND(PAIR, RAMPS, kComplement) }                            \
    default: { SOFTHOST_PAIR_SECOND(PAIR, RAMPS, 0) }                                               \
    }

// Every loop compiled for each path from the same bodies (as the
// band-limited loop in resampler.cpp is), but AVX2's linear mix (above).
#define SOFTHOST_KERNELS(NS, TARGET, LINEAR, PAIR)                                                                    \
    namespace NS {                                                                                      \
    TARGET unsigned decode(InputFormat f, const uint8_t* p, size_t n, float* l, float* r, unsigned skip) { \
        switch (f) {                                                                                    \
        case InputFormat::s16: return decode_run<InputFormat::s16>(p, n, l, r, skip);                   \
        case InputFormat::u16: return decode_run<InputFormat::u16>(p, n, l, r, skip);                   \
        case InputFormat::s8: return decode_run<InputFormat::s8>(p, n, l, r, skip);                     \
        case InputFormat::u8: return decode_run<InputFormat::u8>(p, n, l, r, skip);                     \
        }                                                                                               \
        return 0;                                                                                       \
    }                                                                                                   \
    TARGET void add(float* bus, float* send, const float* in, size_t n, const GainRun& g, float level) { \
        switch (gains_kind(g)) {                                                                        \
        case kCubic:                                                                                    \
            if (send) add_body<kCubic, true>(bus, send, in, n, g, level);                               \
            else add_body<kCubic, false>(bus, send, in, n, g, level);                                   \
            return;                                                                                     \
        case kLine:                                                                                     \
            if (send) add_body<kLine, true>(bus, send, in, n, g, level);                                \
            else add_body<kLine, false>(bus, send, in, n, g, level);                                    \
            return;                                                                                     \
        case kConstant:                                                                                 \
            if (send) add_body<kConstant, true>(bus, send, in, n, g, level);                            \
            else add_body<kConstant, false>(bus, send, in, n, g, level);                                \
            return;                                                                                     \
        }                                                                                               \
    }                                                                                                   \
    TARGET void linear(float* bus, float* send, const float* l, const float* r, uint32_t frac, uint64_t step, \
                       size_t n, size_t readable, const GainRun& g, float level, unsigned mirror) {    \
        switch (gains_kind(g)) {                                                                        \
        case kCubic:                                                                                    \
            if (send) { SOFTHOST_LINEAR_MIRRORS(LINEAR, kCubic, true) }                                  \
            else { SOFTHOST_LINEAR_MIRRORS(LINEAR, kCubic, false) }                                      \
        case kLine:                                                                                     \
            if (send) { SOFTHOST_LINEAR_MIRRORS(LINEAR, kLine, true) }                                   \
            else { SOFTHOST_LINEAR_MIRRORS(LINEAR, kLine, false) }                                       \
        case kConstant:                                                                                 \
            if (send) { SOFTHOST_LINEAR_MIRRORS(LINEAR, kConstant, true) }                               \
            else { SOFTHOST_LINEAR_MIRRORS(LINEAR, kConstant, false) }                                   \
        }                                                                                               \
    }                                                                                                   \
    TARGET void pair(float* bus, const float* al, const float* ar, const float* bl, const float* br,      \
                     unsigned ma, unsigned mb, uint32_t frac, uint64_t step, size_t n, size_t readable,  \
                     const GainRun& ga, const GainRun& gb, bool ramps) {                                \
        if (ramps) { SOFTHOST_PAIR_FIRST(PAIR, true) }                                                  \
        else { SOFTHOST_PAIR_FIRST(PAIR, false) }                                                       \
    }                                                                                                   \
    TARGET uint64_t pcm(const float* in, int16_t* out, size_t n, bool toward_zero, uint64_t& nans) {     \
        return toward_zero ? pcm_body<true, false>(in, out, n, nans, 0, 0)                               \
                           : pcm_body<false, false>(in, out, n, nans, 0, 0);                             \
    }                                                                                                   \
    [[maybe_unused]] TARGET uint64_t pcm_dithered(const float* in, int16_t* out, size_t n, uint64_t& nans, \
                                                  uint32_t seed,                                        \
                                 uint32_t index) {                                                      \
        return pcm_body<false, true>(in, out, n, nans, seed, index);                                    \
    }                                                                                                   \
    }

SOFTHOST_KERNELS(baseline, , linear_scalar, pair_scalar)
#if SOFTHOST_HAS_AVX2_PATH
SOFTHOST_KERNELS(avx2, SOFTHOST_TARGET_AVX2, linear_avx2, pair_avx2)
#endif

#if SOFTHOST_HAS_AVX512_PATH
namespace avx512 {
SOFTHOST_TARGET_AVX512 void pair(float* bus, const float* al, const float* ar, const float* bl, const float* br, unsigned ma,
                                 unsigned mb, uint32_t frac, uint64_t step, size_t n, size_t readable, const GainRun& ga,
                                 const GainRun& gb, bool ramps) {
    if (ramps) { SOFTHOST_PAIR_FIRST(pair_avx512, true) }
    else { SOFTHOST_PAIR_FIRST(pair_avx512, false) }
}
} // namespace avx512
#endif

} // namespace

unsigned decode(SimdPath path, InputFormat format, const uint8_t* p, size_t frames, float* left, float* right,
                unsigned skip) noexcept {
    if (skip != kSame && skip != kOpposite && skip != kComplement) skip = 0;
#if SOFTHOST_HAS_AVX2_PATH
    if (runs_avx2_loops(path) && format == InputFormat::s16) return decode_s16_avx2(p, frames, left, right, skip);
    if (runs_avx2_loops(path)) return avx2::decode(format, p, frames, left, right, skip);
#endif
    (void)path;
    return baseline::decode(format, p, frames, left, right, skip);
}

unsigned pack_mirrored(SimdPath path, const uint8_t* in, size_t frames, uint8_t* left) noexcept {
#if SOFTHOST_HAS_AVX2_PATH
    if (runs_avx2_loops(path)) return pack_avx2(in, frames, left);
#endif
    (void)path;
    return pack_scalar(in, frames, left);
}

bool pack_complement_with_silence(SimdPath path, const uint8_t* in, size_t frames, uint8_t* left, uint32_t& silent_from,
                                  uint32_t& silent_to) noexcept {
    silent_from = silent_to = 0;
    if (frames > (size_t{1} << 30)) return false;  // the stretch is counted in 32 bits
#if SOFTHOST_HAS_AVX2_PATH
    if (runs_avx2_loops(path)) return pack_complement_avx2(in, frames, left, silent_from, silent_to);
#endif
    (void)path;
    return pack_complement_scalar(in, frames, left, silent_from, silent_to);
}

unsigned decode_packed(SimdPath path, unsigned relation, const uint8_t* in, size_t frames, float* left, float* right,
                       unsigned skip) noexcept {
    if (relation != kSame && relation != kOpposite) relation = kComplement;
    if (skip != kSame && skip != kOpposite && skip != kComplement) skip = 0;
#if SOFTHOST_HAS_AVX2_PATH
    if (runs_avx2_loops(path)) return decode_packed_avx2(relation, in, frames, left, right, skip);
#endif
    (void)path;
    switch (relation) {
    case kSame: return packed_run<kSame>(in, frames, left, right, skip);
    case kOpposite: return packed_run<kOpposite>(in, frames, left, right, skip);
    default: return packed_run<kComplement>(in, frames, left, right, skip);
    }
}

void add_voice(SimdPath path, float* bus, float* send, const float* in, size_t frames, const GainRun& gains,
               float send_level) noexcept {
#if SOFTHOST_HAS_AVX2_PATH
    if (runs_avx2_loops(path)) return avx2::add(bus, send, in, frames, gains, send_level);
#endif
    (void)path;
    baseline::add(bus, send, in, frames, gains, send_level);
}

// The loops read frame k + 1 for each position without a check of their
// own: add_linear bounds them here.
size_t linear_frames_within(size_t readable, uint32_t frac, uint64_t step, size_t frames) noexcept {
    if (readable < 2) return 0;
    const uint64_t last = static_cast<uint64_t>(readable - 2);  // the last frame a position may fall in
    if (step == 0) return frames;
    // Position i falls in frame (frac + i x step) >> 32 <= last while
    // i x step < (last + 1) x 2^32 - frac.
    const uint64_t room = ((last + 1) << 32) - frac;
    const uint64_t fit = room / step + (room % step != 0 ? 1 : 0);
    return fit < frames ? static_cast<size_t>(fit) : frames;
}

size_t add_linear(SimdPath path, float* bus, float* send, const float* left, const float* right, size_t capacity,
                  size_t read, uint32_t frac, uint64_t step, size_t frames, const GainRun& gains, float send_level,
                  unsigned mirror) noexcept {
    if (frames > kLinearRun) frames = kLinearRun;
    const size_t readable = capacity > read ? capacity - read : 0;
    frames = linear_frames_within(readable, frac, step, frames);
    if (frames == 0) return 0;
#if SOFTHOST_HAS_AVX2_PATH
    if (runs_avx2_loops(path)) {
        avx2::linear(bus, send, left + read, right + read, frac, step, frames, readable, gains, send_level, mirror);
        return frames;
    }
#endif
    (void)path;
    baseline::linear(bus, send, left + read, right + read, frac, step, frames, readable, gains, send_level, mirror);
    return frames;
}

size_t add_linear_pair(SimdPath path, float* bus, const LinearVoice& a, const LinearVoice& b, uint32_t frac,
                       uint64_t step, size_t frames) noexcept {
    const GainRun ga{{a.gain[0], a.gain[1]}, {0.0f, 0.0f}, 0};
    const GainRun gb{{b.gain[0], b.gain[1]}, {0.0f, 0.0f}, 0};
    return add_linear_pair(path, bus, a, ga, b, gb, frac, step, frames);
}

size_t add_linear_pair(SimdPath path, float* bus, const LinearVoice& a, const GainRun& ga, const LinearVoice& b,
                       const GainRun& gb, uint32_t frac, uint64_t step, size_t frames) noexcept {
    // A run is either constant or a cubic (a line has no loop of its own
    // here); a constant one beside a cubic goes as the cubic of per_frame 0.
    const bool ramps = ga.per_frame > 0.0f || gb.per_frame > 0.0f;
    auto cubic = [](const GainRun& g) {
        if (g.per_frame > 0.0f) return g;
        GainRun c{{g.start[0], g.start[1]}, {0.0f, 0.0f}, g.first};
        c.per_frame = 0.0f;
        return c;
    };
    const GainRun ra = ramps ? cubic(ga) : ga;
    const GainRun rb = ramps ? cubic(gb) : gb;
    if (gains_kind(ga) == kLine || gains_kind(gb) == kLine) {  // as two passes, then
        if (frames > kLinearRun) frames = kLinearRun;
        const size_t readable = std::min(a.capacity > a.read ? a.capacity - a.read : 0,
                                         b.capacity > b.read ? b.capacity - b.read : 0);
        frames = linear_frames_within(readable, frac, step, frames);
        if (frames == 0) return 0;
        add_linear(path, bus, nullptr, a.left, a.right, a.capacity, a.read, frac, step, frames, ga, 0.0f, a.mirror);
        add_linear(path, bus, nullptr, b.left, b.right, b.capacity, b.read, frac, step, frames, gb, 0.0f, b.mirror);
        return frames;
    }
    if (frames > kPairRun) frames = kPairRun;
    const size_t readable_a = a.capacity > a.read ? a.capacity - a.read : 0;
    const size_t readable_b = b.capacity > b.read ? b.capacity - b.read : 0;
    const size_t readable = std::min(readable_a, readable_b);
    frames = linear_frames_within(readable, frac, step, frames);
    if (frames == 0) return 0;
    auto mirror = [](unsigned m) { return m == kSame || m == kOpposite || m == kComplement ? m : 0u; };
#if SOFTHOST_HAS_AVX512_PATH
    if (path == SimdPath::avx512 && processor_has_avx512()) {
        avx512::pair(bus, a.left + a.read, a.right + a.read, b.left + b.read, b.right + b.read, mirror(a.mirror),
                     mirror(b.mirror), frac, step, frames, readable, ra, rb, ramps);
        return frames;
    }
#endif
#if SOFTHOST_HAS_AVX2_PATH
    if (runs_avx2_loops(path)) {
        avx2::pair(bus, a.left + a.read, a.right + a.read, b.left + b.read, b.right + b.read, mirror(a.mirror),
                   mirror(b.mirror), frac, step, frames, readable, ra, rb, ramps);
        return frames;
    }
#endif
    (void)path;
    baseline::pair(bus, a.left + a.read, a.right + a.read, b.left + b.read, b.right + b.read, mirror(a.mirror),
                   mirror(b.mirror), frac, step, frames, readable, ra, rb, ramps);
    return frames;
}

uint64_t to_pcm16(SimdPath path, const float* in, int16_t* out, size_t values, bool toward_zero,
                  uint64_t* nans) noexcept {
    uint64_t not_numbers = 0;
    uint64_t clipped = 0;
#if SOFTHOST_HAS_AVX2_PATH
    if (runs_avx2_loops(path)) clipped = avx2::pcm(in, out, values, toward_zero, not_numbers);
    else
#endif
        clipped = baseline::pcm(in, out, values, toward_zero, not_numbers);
    (void)path;
    if (nans) *nans = not_numbers;
    return clipped;
}

uint64_t to_pcm16_dithered(SimdPath path, const float* in, int16_t* out, size_t values, uint32_t seed, uint32_t index,
                           uint64_t* nans) noexcept {
    uint64_t not_numbers = 0;
    uint64_t clipped = 0;
#if SOFTHOST_HAS_AVX2_PATH
    if (runs_avx2_loops(path)) clipped = pcm_dithered_avx2(in, out, values, not_numbers, seed, index);
    else
#endif
        clipped = baseline::pcm_dithered(in, out, values, not_numbers, seed, index);
    (void)path;
    if (nans) *nans = not_numbers;
    return clipped;
}

} // namespace softhost::detail
