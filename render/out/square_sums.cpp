// The sums come of L², R² and L·R, as (L ± R)² = L² + R² ± 2 L·R. With AVX2,
// sixteen frames a round: their samples sorted into a vector of L and one
// of R, then multiplied and added in pairs to 32 bits (pmaddwd) and the
// pairs widened to 64. A pair of squares is at most 2^31, which fits 32
// bits unsigned; a pair of products L·R lies within (-2^31, 2^31], which
// fits once offset by 2^31 - 2^16 and the offset is taken off at the end.
// Integers throughout: every way gives the same sums.
#include "square_sums.h"

#include <algorithm>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define Z3D_SQUARE_SUMS_AVX2 1
#else
#define Z3D_SQUARE_SUMS_AVX2 0
#endif

namespace render {

void add_square_sums_portable(const int16_t* interleaved, size_t frames, int64_t sums[4]) {
    int64_t l2 = 0, r2 = 0, lr = 0;
    for (size_t i = 0; i < frames; ++i) {
        const int32_t l = interleaved[2 * i];
        const int32_t r = interleaved[2 * i + 1];
        l2 += l * l; // at most 2^30, as is |l * r|
        r2 += r * r;
        lr += l * r;
    }
    sums[0] += l2;
    sums[1] += r2;
    sums[2] += l2 + r2 + 2 * lr;
    sums[3] += l2 + r2 - 2 * lr;
}

#if Z3D_SQUARE_SUMS_AVX2
namespace {

constexpr uint32_t PRODUCT_OFFSET = 2147418112u; // 2^31 - 2^16: -2 * 32768 * 32767 comes to 0

// Lanes of 32-bit unsigned added into the 64-bit lanes of `sum`.
__attribute__((target("avx2"))) inline __m256i widened(__m256i sum, __m256i v) {
    const __m256i low = _mm256_set1_epi64x(0xFFFFFFFF);
    return _mm256_add_epi64(_mm256_add_epi64(sum, _mm256_and_si256(v, low)), _mm256_srli_epi64(v, 32));
}

__attribute__((target("avx2"))) uint64_t lanes_total(__m256i v) {
    alignas(32) uint64_t lane[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), v);
    return lane[0] + lane[1] + lane[2] + lane[3];
}

// Frames a round, and rounds between folds into the sums: far below where
// the 64-bit lanes could overflow.
constexpr size_t ROUND = 16;
constexpr size_t ROUNDS_PER_FOLD = size_t{1} << 20;
// Asked for from memory this far ahead of the round, sooner than the
// processor's own prefetch would: a stored or decoded stereo comes in
// blocks one after another, and this reaches into the next. A prefetch
// past the end of the memory is harmless.
constexpr size_t PREFETCH_AHEAD = 4096; // bytes

__attribute__((target("avx2"))) size_t add_avx2(const int16_t* interleaved, size_t frames, int64_t sums[4]) {
    // Within each 128-bit half: the four L of four frames, then their four R.
    const __m256i sort = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, //
                                          0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    const __m256i offset = _mm256_set1_epi32(static_cast<int32_t>(PRODUCT_OFFSET));
    size_t done = 0;
    while (frames - done >= ROUND) {
        const size_t rounds = std::min((frames - done) / ROUND, ROUNDS_PER_FOLD);
        __m256i ll = _mm256_setzero_si256(), rr = ll, lr = ll;
        const int16_t* p = interleaved + 2 * done;
        for (size_t k = 0; k < rounds; ++k, p += 2 * ROUND) {
            // An address, not a pointer into the samples: it may lie past them.
            _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + PREFETCH_AHEAD), _MM_HINT_T0);
            const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), sort);
            const __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16)), sort);
            const __m256i l = _mm256_unpacklo_epi64(a, b);
            const __m256i r = _mm256_unpackhi_epi64(a, b);
            ll = widened(ll, _mm256_madd_epi16(l, l));
            rr = widened(rr, _mm256_madd_epi16(r, r));
            lr = widened(lr, _mm256_add_epi32(_mm256_madd_epi16(l, r), offset));
        }
        // Unsigned arithmetic wraps, and the true sums fit int64.
        const uint64_t l2 = lanes_total(ll);
        const uint64_t r2 = lanes_total(rr);
        const uint64_t products = lanes_total(lr) - uint64_t{PRODUCT_OFFSET} * (ROUND / 2) * rounds;
        sums[0] += static_cast<int64_t>(l2);
        sums[1] += static_cast<int64_t>(r2);
        sums[2] += static_cast<int64_t>(l2 + r2 + 2 * products);
        sums[3] += static_cast<int64_t>(l2 + r2 - 2 * products);
        done += rounds * ROUND;
    }
    return done;
}

} // namespace
#endif

void add_square_sums(const int16_t* interleaved, size_t frames, int64_t sums[4]) {
    size_t done = 0;
#if Z3D_SQUARE_SUMS_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) done = add_avx2(interleaved, frames, sums);
#endif
    add_square_sums_portable(interleaved + 2 * done, frames - done, sums);
}

} // namespace render
