// The active decoder's law: from the powers of a stretch of the matrix (one
// frequency band of it), the 4 x 2 matrix that steers its dominant sound.
#ifndef Z3D_RENDER_STEERING_LAW_H
#define Z3D_RENDER_STEERING_LAW_H

#include <array>

namespace render {

constexpr int DECODE_ROWS = 4; // L, R, C, S

// Kept by columns, the weights of the input's L and then of its R, so that
// all four rows are worked at once.
using DecodeMatrix = std::array<std::array<float, DECODE_ROWS>, 2>;

// L, R, C = (L + R) / 2, S = (L - R) / 2.
DecodeMatrix passive_matrix();

// The steered matrix for smoothed powers <L^2>, <R^2> and the real part of
// <L R*>; the passive one where `ll + rr` is not above `quiet`.
DecodeMatrix steering_matrix(double ll, double rr, double lr, double quiet);

} // namespace render

#endif // Z3D_RENDER_STEERING_LAW_H
