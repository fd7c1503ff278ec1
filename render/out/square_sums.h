// Sums of squares of 16-bit stereo, the raw stuff of RMS levels: exact in
// 64-bit integers, so that any way of adding them up gives the same sums.
#ifndef Z3D_RENDER_SQUARE_SUMS_H
#define Z3D_RENDER_SQUARE_SUMS_H

#include <cstddef>
#include <cstdint>

namespace render {

// Adds the sums of L², R², (L + R)² and (L - R)² of `frames` interleaved
// frames to sums[0..3]. AVX2 where the machine has it.
void add_square_sums(const int16_t* interleaved, size_t frames, int64_t sums[4]);

// The same one frame at a time, on any machine (what the tests hold the
// quick way to).
void add_square_sums_portable(const int16_t* interleaved, size_t frames, int64_t sums[4]);

} // namespace render

#endif // Z3D_RENDER_SQUARE_SUMS_H
