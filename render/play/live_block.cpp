#include "live_block.h"

#include <cmath>
#include <numbers>

namespace render {

size_t live_block_frames(double milliseconds, int32_t rate) {
    const double frames = milliseconds * rate / 1000.0;
    if (!std::isfinite(frames)) return 1024;
    // The borders lie at the geometric means: 256 x sqrt 2, 512 x sqrt 2.
    if (frames > 512.0 * std::numbers::sqrt2) return 1024;
    if (frames > 256.0 * std::numbers::sqrt2) return 512;
    return 256;
}

} // namespace render
