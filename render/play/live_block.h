// The block of live playback for a latency asked for (--latency).
#ifndef Z3D_RENDER_LIVE_BLOCK_H
#define Z3D_RENDER_LIVE_BLOCK_H

#include <cstddef>
#include <cstdint>

namespace render {

constexpr double DEFAULT_LATENCY_MS = 20.0;

// The power of two of 256..1024 frames nearest (on a ratio scale) to
// `milliseconds` at `rate`: 20 ms at 44.1 or 48 kHz is 1024 frames, 10 ms
// 512. Fewer frames wake the card's thread more often; more would delay
// every change by more than the latency.
size_t live_block_frames(double milliseconds, int32_t rate);

} // namespace render

#endif // Z3D_RENDER_LIVE_BLOCK_H
