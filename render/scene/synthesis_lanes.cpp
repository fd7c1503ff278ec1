// The vector loops of making sounds, for x86-64: the operations of the
// plain loops in synthesis.cpp on several samples at once, so the same bytes.
#include "synthesis_lanes.h"

#if Z3D_SYNTHESIS_LANES

// GCC 12 takes the AVX-512 intrinsics' unused pass-through operand for an
// uninitialised value once they are inlined.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define Z3D_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl")))

namespace render::synthesis_lanes {

bool machine_has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

bool machine_has_avx512() {
    static const bool avx512 =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    return avx512;
}

// round_half_away(clamp_unit(v) * scale) for four levels, as int32: the
// remainder y - trunc(y) is exact, and twice it truncated is -1, 0 or +1,
// what rounding half away from zero adds.
static __attribute__((target("avx2"))) inline __m128i round4(__m256d v, __m256d scale) {
    constexpr int TRUNCATE = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
    const __m256d clamped = _mm256_min_pd(_mm256_max_pd(v, _mm256_set1_pd(-1.0)), _mm256_set1_pd(1.0));
    const __m256d y = _mm256_mul_pd(clamped, scale);
    const __m256d t = _mm256_round_pd(y, TRUNCATE);
    const __m256d rest = _mm256_sub_pd(y, t);
    return _mm256_cvttpd_epi32(_mm256_add_pd(t, _mm256_round_pd(_mm256_add_pd(rest, rest), TRUNCATE)));
}

// The same operations on four doubles at once as on one.
__attribute__((target("avx2"))) size_t shape_and_store_avx2(const SoundRecipe& recipe, size_t frames, size_t at,
                                                            const double* x, size_t n, uint8_t* out) {
    const __m256d scale = _mm256_set1_pd(recipe.width == 8 ? 127.0 : 32767.0);
    const __m256d amplitude = _mm256_set1_pd(recipe.amplitude);
    const double fade_frames = recipe.fade * recipe.rate;
    const bool fades = fade_frames >= 1.0;
    const __m256d fade = _mm256_set1_pd(fade_frames);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d steps = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
    auto shaped = [&](size_t j) __attribute__((target("avx2"))) {
        const __m256d v = _mm256_mul_pd(_mm256_loadu_pd(x + j), amplitude);
        if (!fades) return v; // times an envelope of 1: the same
        const size_t i = at + j;
        // Frame numbers and frames to the end as doubles: exact, far below 2^53.
        const __m256d from_start = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(i)), steps);
        const __m256d from_end = _mm256_sub_pd(_mm256_set1_pd(static_cast<double>(frames - 1 - i)), steps);
        const __m256d envelope = _mm256_min_pd(_mm256_min_pd(one, _mm256_div_pd(from_start, fade)),
                                               _mm256_div_pd(from_end, fade));
        return _mm256_mul_pd(v, envelope);
    };
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m128i samples = _mm_packs_epi32(round4(shaped(j), scale), round4(shaped(j + 4), scale)); // within int16
        if (recipe.width == 8) {
            const __m128i bytes = _mm_packus_epi16(_mm_add_epi16(samples, _mm_set1_epi16(128)), samples);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), bytes);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * j), samples); // little-endian, as x86 is
        }
    }
    return j;
}

// round4 on eight levels.
static Z3D_AVX512 inline __m256i round8(__m512d v, __m512d scale) {
    constexpr int TRUNCATE = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
    const __m512d clamped = _mm512_min_pd(_mm512_max_pd(v, _mm512_set1_pd(-1.0)), _mm512_set1_pd(1.0));
    const __m512d y = _mm512_mul_pd(clamped, scale);
    const __m512d t = _mm512_roundscale_pd(y, TRUNCATE);
    const __m512d rest = _mm512_sub_pd(y, t);
    return _mm512_cvttpd_epi32(_mm512_add_pd(t, _mm512_roundscale_pd(_mm512_add_pd(rest, rest), TRUNCATE)));
}

// shape_and_store_avx2 on eight doubles at once.
Z3D_AVX512 size_t shape_and_store_avx512(const SoundRecipe& recipe, size_t frames, size_t at, const double* x, size_t n,
                                         uint8_t* out) {
    const __m512d scale = _mm512_set1_pd(recipe.width == 8 ? 127.0 : 32767.0);
    const __m512d amplitude = _mm512_set1_pd(recipe.amplitude);
    const double fade_frames = recipe.fade * recipe.rate;
    const bool fades = fade_frames >= 1.0;
    const __m512d fade = _mm512_set1_pd(fade_frames);
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d steps = _mm512_setr_pd(0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0);
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        __m512d v = _mm512_mul_pd(_mm512_loadu_pd(x + j), amplitude);
        if (fades) {
            const size_t i = at + j;
            const __m512d from_start = _mm512_add_pd(_mm512_set1_pd(static_cast<double>(i)), steps);
            const __m512d from_end = _mm512_sub_pd(_mm512_set1_pd(static_cast<double>(frames - 1 - i)), steps);
            const __m512d envelope =
                _mm512_min_pd(_mm512_min_pd(one, _mm512_div_pd(from_start, fade)), _mm512_div_pd(from_end, fade));
            v = _mm512_mul_pd(v, envelope);
        }
        const __m256i samples = round8(v, scale); // within int16
        if (recipe.width == 8) {
            const __m128i bytes = _mm256_cvtepi32_epi8(_mm256_add_epi32(samples, _mm256_set1_epi32(128)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), bytes);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * j), _mm256_cvtepi32_epi16(samples));
        }
    }
    return j;
}

// The columns of a bit matrix picked by the bits of x and added (xor'ed):
// four bits at a time.
__attribute__((target("avx2"))) uint64_t apply_avx2(const uint64_t* columns, uint64_t x) {
    const __m256i bits = _mm256_set1_epi64x(static_cast<int64_t>(x));
    const __m256i one = _mm256_set1_epi64x(1);
    __m256i shifts = _mm256_setr_epi64x(0, 1, 2, 3);
    __m256i sum = _mm256_setzero_si256();
    for (size_t j = 0; j < 64; j += 4) {
        const __m256i chosen = _mm256_sub_epi64(_mm256_setzero_si256(), _mm256_and_si256(_mm256_srlv_epi64(bits, shifts), one));
        sum = _mm256_xor_si256(sum, _mm256_and_si256(chosen, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + j))));
        shifts = _mm256_add_epi64(shifts, _mm256_set1_epi64x(4));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    return lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3];
}

// The next number of four generators side by side: the same integer steps,
// the 64-bit product made of 32-bit ones (AVX2 has none wider), and an
// exact conversion to double, so the same numbers.
static __attribute__((target("avx2"))) inline __m256d next4(__m256i& s) {
    constexpr uint64_t FACTOR = 0x2545F4914F6CDD1Dull;
    const __m256i factor_low = _mm256_set1_epi64x(static_cast<int64_t>(FACTOR & 0xFFFFFFFFu));
    const __m256i factor_high = _mm256_set1_epi64x(static_cast<int64_t>(FACTOR >> 32));
    s = _mm256_xor_si256(s, _mm256_srli_epi64(s, 12));
    s = _mm256_xor_si256(s, _mm256_slli_epi64(s, 25));
    s = _mm256_xor_si256(s, _mm256_srli_epi64(s, 27));
    const __m256i cross =
        _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(s, 32), factor_low), _mm256_mul_epu32(s, factor_high));
    const __m256i r = _mm256_add_epi64(_mm256_mul_epu32(s, factor_low), _mm256_slli_epi64(cross, 32));
    // (m >> 11) * 2^-52 - 1 for the 53 bits m >> 11: its low 52 bits under
    // the exponent of 1.0 make y = 1 + (them) * 2^-52, and the value is
    // y - 1 when bit 52 is set, y - 2 when not; both exact.
    const __m256i bits = _mm256_srli_epi64(r, 11);
    const __m256d y = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0xFFFFFFFFFFFFF)),
                                                          _mm256_castpd_si256(_mm256_set1_pd(1.0))));
    const __m256d bit52 = _mm256_castsi256_pd(_mm256_slli_epi64(bits, 11)); // into the sign
    return _mm256_sub_pd(y, _mm256_blendv_pd(_mm256_set1_pd(2.0), _mm256_set1_pd(1.0), bit52));
}

// Four vectors of four generators, whose chains of steps overlap, each
// step made by NEXT (next4 or next4_avx512); the numbers are turned from
// four of each generator to four of one generator each.
#define Z3D_NOISE_LANES(TARGET, NAME, NEXT)                                                              \
    TARGET void NAME(uint64_t* states, double (*to)[BLOCK], size_t n) {                                  \
        __m256i s[4];                                                                                    \
        for (size_t g = 0; g < 4; ++g) s[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states + 4 * g)); \
        for (size_t j = 0; j + 4 <= n; j += 4) {                                                         \
            __m256d r[4][4];                                                                             \
            for (size_t step = 0; step < 4; ++step) {                                                    \
                for (size_t g = 0; g < 4; ++g) r[g][step] = NEXT(s[g]);                                  \
            }                                                                                            \
            for (size_t g = 0; g < 4; ++g) {                                                             \
                const __m256d t0 = _mm256_unpacklo_pd(r[g][0], r[g][1]), t1 = _mm256_unpackhi_pd(r[g][0], r[g][1]); \
                const __m256d t2 = _mm256_unpacklo_pd(r[g][2], r[g][3]), t3 = _mm256_unpackhi_pd(r[g][2], r[g][3]); \
                _mm256_storeu_pd(to[4 * g] + j, _mm256_permute2f128_pd(t0, t2, 0x20));                   \
                _mm256_storeu_pd(to[4 * g + 1] + j, _mm256_permute2f128_pd(t1, t3, 0x20));               \
                _mm256_storeu_pd(to[4 * g + 2] + j, _mm256_permute2f128_pd(t0, t2, 0x31));               \
                _mm256_storeu_pd(to[4 * g + 3] + j, _mm256_permute2f128_pd(t1, t3, 0x31));               \
            }                                                                                            \
        }                                                                                                \
        for (size_t g = 0; g < 4; ++g) _mm256_storeu_si256(reinterpret_cast<__m256i*>(states + 4 * g), s[g]); \
    }
Z3D_NOISE_LANES(__attribute__((target("avx2"))), noise_avx2, next4)

// next4 with AVX-512's 64-bit product and conversion to double (exact: the
// 53 bits fit a double).
static Z3D_AVX512 inline __m256d next4_avx512(__m256i& s) {
    s = _mm256_xor_si256(s, _mm256_srli_epi64(s, 12));
    s = _mm256_xor_si256(s, _mm256_slli_epi64(s, 25));
    s = _mm256_xor_si256(s, _mm256_srli_epi64(s, 27));
    const __m256i bits = _mm256_srli_epi64(_mm256_mullo_epi64(s, _mm256_set1_epi64x(0x2545F4914F6CDD1Dll)), 11);
    return _mm256_sub_pd(_mm256_mul_pd(_mm256_cvtepu64_pd(bits), _mm256_set1_pd(2.0 / 9007199254740992.0)),
                         _mm256_set1_pd(1.0));
}

Z3D_NOISE_LANES(Z3D_AVX512, noise_avx512, next4_avx512)
#undef Z3D_NOISE_LANES

} // namespace render::synthesis_lanes

#endif
