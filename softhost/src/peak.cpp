#include "peak.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace softhost::detail {

float peak_of(const float* values, size_t count) noexcept {
    float peak = 0.0f;
    size_t i = 0;
#if defined(__SSE2__)
    // A maximum is exact in any order, so lanes give what the plain loop
    // gives. max_ps answers its second operand when either is a NaN: with
    // the running peak second, a NaN leaves it as it was.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 a = _mm_setzero_ps(), b = a;
    for (; i + 8 <= count; i += 8) {
        a = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(values + i), magnitude), a);
        b = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(values + i + 4), magnitude), b);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_max_ps(a, b));
    for (float lane : lanes) peak = std::max(peak, lane);
#endif
    for (; i < count; ++i) peak = std::max(peak, std::fabs(values[i]));
    return peak;
}

} // namespace softhost::detail
