/*
 * Picks the mixing path from the build target, a processor query and the environment; asking for
 * AVX2 never forces it where support is absent.
 */
#include "simd.h"

#include <cstdlib>
#include <cstring>

namespace softhost::detail {

SimdPath choose_simd_path() noexcept {
#if SOFTHOST_HAS_AVX2_PATH
    const bool avx2 = __builtin_cpu_supports("avx2");
#else
    const bool avx2 = false;
#endif
    const char* asked = std::getenv("SOFTHOST_SIMD");
    if (asked && std::strcmp(asked, "baseline") == 0) return SimdPath::baseline;
    return avx2 ? SimdPath::avx2 : SimdPath::baseline;
}

} // namespace softhost::detail
