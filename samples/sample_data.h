#ifndef Z3D_SAMPLE_DATA_H
#define Z3D_SAMPLE_DATA_H

#include <cstdint>

// A float's 32-bit pattern, unchanged, as an integer: the form in which float
// attribute values cross the interface.
int32_t float_bits(float value);

// The loop start rounded to whole frames of `bytes_per_sample` bytes, halves
// upward; unchanged when the frame width is unknown (0 or less). Never
// overflows: a start too large to round up stays on the last whole frame.
int32_t round_loop_start(int32_t start, int32_t bytes_per_sample);

#endif // Z3D_SAMPLE_DATA_H
