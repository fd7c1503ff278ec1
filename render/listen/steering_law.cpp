#include "steering_law.h"

#include "avx2_clone.h"
#include "lanes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace render {

// The laws, for a stereo frame x = (L, R) (or one frequency bin of it):
//
// Passive: each output k is a fixed projection v_k . x with v_L = (1, 0),
// v_R = (0, 1), v_C = (1/2, 1/2), v_S = (1/2, -1/2). On the plane of (L, R)
// the four lie on axes 45 degrees apart: L at 0, C at 45, R at 90, S at -45
// (an axis, not a vector: a sound and its inverse lie on the same one).
//
// Active: from the smoothed powers <L^2>, <R^2> and <LR>, the L/R ratio and
// the C/S ratio (<C^2> - <S^2> = <LR>) are the two components of a
// dominance vector
//     (<L^2> - <R^2>, 2 <LR>) / (<L^2> + <R^2>) = d (cos 2p, sin 2p),
// whose angle p is the axis of the dominant sound and whose length d (0 for
// a diffuse field, 1 for a single sound) says how dominant it is. The
// decoder then, with strength s = d:
//  1. takes the dominant signal D = u . x (u = (cos p, sin p)) out of every
//     channel's passive projection and puts it back with a constant-power
//     pan between the two channels whose axes enclose p:
//         row_k = v_k + s (q_k - v_k . u) u,  q_k = sign(v_k . u) |v_k| pan_k(p);
//     a sound on a channel's axis thus stays in that channel at its passive
//     level and leaves the others, and one between two channels (ahead-left)
//     is shared by them only;
//  2. lowers the channels facing away from the dominant direction (more
//     than 45 degrees off its axis): the one opposite by (1 - d) / (1 + d),
//     the ratio of the weaker principal power to the stronger, those between
//     by part of that. What the dominant sound leaves in the opposite
//     channel is thus pushed down by as much again as it dominates, which
//     separates a sound whose front and rear parts are not coherent (the
//     crossfade law with its rear advance) beyond the encoding itself.

namespace {

// Passive projections on the (L, R) plane; their axes lie at 0, 90, 45 and
// -45 degrees.
constexpr double PASSIVE[DECODE_ROWS][2] = {{1.0, 0.0}, {0.0, 1.0}, {0.5, 0.5}, {0.5, -0.5}};
// Their lengths, worked out once rather than at every control step.
const std::array<double, DECODE_ROWS> NORMS = [] {
    std::array<double, DECODE_ROWS> n{};
    for (int k = 0; k < DECODE_ROWS; ++k) n[k] = std::hypot(PASSIVE[k][0], PASSIVE[k][1]);
    return n;
}();

} // namespace

DecodeMatrix passive_matrix() {
    DecodeMatrix m{};
    for (int k = 0; k < DECODE_ROWS; ++k) {
        m[0][k] = static_cast<float>(PASSIVE[k][0]);
        m[1][k] = static_cast<float>(PASSIVE[k][1]);
    }
    return m;
}

// The passive matrix by columns, as the lanes store it where nothing steers.
constexpr float PASSIVE_WEIGHTS[2][DECODE_ROWS] = {{1.0f, 0.0f, 0.5f, 0.5f}, {0.0f, 1.0f, 0.5f, -0.5f}};

// Four sets at a time (eight where the machine has AVX2): selections
// instead of branches, which the sets' data would mispredict half the time.
// A group of sets none of which is loud enough to steer is one branch,
// taken alike by every set of a quiet stretch of the spectrum.
namespace four {
Z3D_LANE_TYPES(4)
#include "steering_lanes.inc"
} // namespace four
static_assert(four::WIDTH == STEERING_LANES);

#if Z3D_EIGHT_LANES
#pragma GCC push_options
#pragma GCC target("avx2")
namespace eight {
Z3D_LANE_TYPES(8)
#include "steering_lanes.inc"
} // namespace eight
#pragma GCC pop_options

// Sixteen at a time where the machine has AVX-512: the report's measure only.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
namespace sixteen {
Z3D_LANE_TYPES(16)
#include "steering_lanes.inc"
} // namespace sixteen
#pragma GCC pop_options
#endif

namespace {

void steer_all(const float* ll, const float* rr, const float* lr, size_t n, float quiet,
               float* const weights[2 * DECODE_ROWS]) {
    const float half_norm = static_cast<float>(NORMS[2]);
    size_t done = 0;
#if Z3D_EIGHT_LANES
    if (machine_runs_eight_lanes()) {
        done = n / 8 * 8;
        eight::steer_law(ll, rr, lr, 0, done, quiet, half_norm, weights);
    }
#endif
    // The rest (every set, without AVX2) four at a time: the arrays hold n
    // rounded up to a multiple of four.
    four::steer_law(ll, rr, lr, done, n, quiet, half_norm, weights);
}

} // namespace

void steering_matrices(const float* ll, const float* rr, const float* lr, size_t n, float quiet,
                       float* const weights[2 * DECODE_ROWS]) {
    steer_all(ll, rr, lr, n, quiet, weights);
}

void measured_feed_energies(const float* ll, const float* rr, const float* lr, const float* n0, const float* n1,
                            const float* n2, size_t n, float quiet,
                            float* const scratch[6], float energy[DECODE_ROWS]) {
    const float half_norm = static_cast<float>(NORMS[2]);
    // Per feed, sixteen running sums: bin k's in sum k mod 16 whichever
    // width worked it. Every array holds whole groups of sixteen.
    float sums[DECODE_ROWS][16] = {};
    const size_t to = (n + MEASURED_LANES - 1) / MEASURED_LANES * MEASURED_LANES;
#if Z3D_EIGHT_LANES
    if (machine_runs_sixteen_lanes()) {
        sixteen::measured_energies(ll, rr, lr, n0, n1, n2, 0, to, quiet, half_norm, scratch, sums);
    } else if (machine_runs_eight_lanes()) {
        eight::measured_energies(ll, rr, lr, n0, n1, n2, 0, to, quiet, half_norm, scratch, sums);
    } else {
        four::measured_energies(ll, rr, lr, n0, n1, n2, 0, to, quiet, half_norm, scratch, sums);
    }
#else
    four::measured_energies(ll, rr, lr, n0, n1, n2, 0, to, quiet, half_norm, scratch, sums);
#endif
    for (int f = 0; f < DECODE_ROWS; ++f) {
        float e[8];
        for (size_t i = 0; i < 8; ++i) e[i] = sums[f][i] + sums[f][8 + i];
        energy[f] = ((e[0] + e[1]) + (e[2] + e[3])) + ((e[4] + e[5]) + (e[6] + e[7]));
    }
}

} // namespace render
