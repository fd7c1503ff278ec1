#ifndef Z3D_ENCODER_H
#define Z3D_ENCODER_H

#include <cstdint>

#include "samples/sample3d.h"

// Fills buffer pair `index` (0 or 1) of a playing record with the next
// stretch of front and rear stream audio.
void fill_stream_buffers(Sample3D& sample, int32_t index);

#endif // Z3D_ENCODER_H
