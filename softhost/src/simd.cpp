#include "simd.h"

#include <cstdlib>
#include <cstring>

namespace softhost::detail {

SimdPath choose_simd_path() noexcept {
    const bool avx2 = processor_has_avx2();
    const char* asked = std::getenv("SOFTHOST_SIMD");
    if (asked && std::strcmp(asked, "baseline") == 0) return SimdPath::baseline;
    return avx2 ? SimdPath::avx2 : SimdPath::baseline;
}

} // namespace softhost::detail
