/*
 * Picks the widest path the processor supports, then lets SOFTHOST_SIMD lower that choice but
 * never raise it; an unrecognised value leaves it unchanged.
 */
#include "simd.h"

#include <cstdlib>
#include <cstring>

namespace softhost::detail {

SimdPath choose_simd_path() noexcept {
    SimdPath best = processor_has_avx512() ? SimdPath::avx512 : processor_has_avx2() ? SimdPath::avx2 : SimdPath::baseline;
    const char* asked = std::getenv("SOFTHOST_SIMD");
    if (asked && std::strcmp(asked, "baseline") == 0) return SimdPath::baseline;
    if (asked && std::strcmp(asked, "avx2") == 0 && best == SimdPath::avx512) return SimdPath::avx2;
    return best;
}

} // namespace softhost::detail
