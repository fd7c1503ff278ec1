#ifndef Z3D_ENCODER_H
#define Z3D_ENCODER_H

#include <cstdint>

#include "samples/sample3d.h"

// The frame loops fill_stream_buffers runs: the widest vector loops the
// processor has (AVX2 where an x86 processor has it), or the baseline
// processor's. Both give the same bytes; the load value is the widest, and
// only tests (which hold each to the same bytes) and benchmarks choose.
constexpr int32_t ENCODER_LOOPS_WIDEST = 0;
constexpr int32_t ENCODER_LOOPS_BASELINE = 1;
extern int32_t encoder_loops;

// Fills buffer pair `index` (0 or 1) of a playing record with the next
// stretch of front and rear stream audio.
void fill_stream_buffers(Sample3D& sample, int32_t index);

#endif // Z3D_ENCODER_H
