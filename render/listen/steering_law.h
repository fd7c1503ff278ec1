// The active decoder's law: from the powers of a stretch of the matrix (one
// frequency band of it), the 4 x 2 matrix that steers its dominant sound.
#ifndef Z3D_RENDER_STEERING_LAW_H
#define Z3D_RENDER_STEERING_LAW_H

#include <array>
#include <cstddef>

namespace render {

constexpr int DECODE_ROWS = 4; // L, R, C, S

// Kept by columns, the weights of the input's L and then of its R, so that
// all four rows are worked at once.
using DecodeMatrix = std::array<std::array<float, DECODE_ROWS>, 2>;

constexpr size_t STEERING_LANES = 4; // sets worked at once
constexpr size_t MEASURED_LANES = 16; // and by measured_feed_energies()

// L, R, C = (L + R) / 2, S = (L - R) / 2.
DecodeMatrix passive_matrix();

// The steered matrices for `n` sets of smoothed powers <L^2>, <R^2> and
// the real part of <L R*> (one per frequency bin), the passive one where
// `ll + rr` is not above `quiet`: weights[4 * j + f][k] is what input j
// (L, R) gives feed f (L, R, C, S) in set k. Written to vectorise: the
// same operations for every set, selections instead of branches. Every
// array holds `n` rounded up to a multiple of STEERING_LANES sets.
void steering_matrices(const float* ll, const float* rr, const float* lr, size_t n, float quiet,
                       float* const weights[2 * DECODE_ROWS]);

// For powers that are only measured, never decoded (the report's table):
// the energy each feed's spectrum would have, from the steered matrices of
// `n` sets of smoothed powers (as steering_matrices() takes them) and each
// set's powers now, n0 = |L|^2, n1 = |R|^2 and n2 = Re L R*, each set
// counted once. The matrices are worked with one division where the law has
// three and never stored: a few units in the last place from the exact
// law's. Every array holds `n` rounded up to a multiple of MEASURED_LANES,
// the powers now 0 past the last set; the six of `scratch` are the work's
// own.
void measured_feed_energies(const float* ll, const float* rr, const float* lr, const float* n0, const float* n1,
                            const float* n2, size_t n, float quiet, float* const scratch[6],
                            float energy[DECODE_ROWS]);

} // namespace render

#endif // Z3D_RENDER_STEERING_LAW_H
