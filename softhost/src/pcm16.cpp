// The public conversion to 16-bit samples: the mixer's own loop, so that a
// program converting floats of its own gets the host's values.
#include "mix_kernels.h"
#include "simd.h"
#include "softhost/softhost.h"

namespace softhost {

size_t to_pcm16(const float* in, size_t count, int16_t* out, Rounding rounding) noexcept {
    if (count == 0 || in == nullptr || out == nullptr) return 0;
    // Chosen once: the environment is read the first time only.
    static const detail::SimdPath path = detail::choose_simd_path();
    uint64_t nans = 0;
    const uint64_t clipped = detail::to_pcm16(path, in, out, count, rounding == Rounding::toward_zero, &nans);
    return static_cast<size_t>(clipped + nans);
}

} // namespace softhost
