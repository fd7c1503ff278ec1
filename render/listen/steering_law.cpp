#include "steering_law.h"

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

// Four sets at a time: selections instead of branches, which the sets'
// data would mispredict half the time.
using namespace lanes;
constexpr size_t LANES = lanes::WIDTH;
static_assert(LANES == STEERING_LANES);

void steering_matrices(const float* ll, const float* rr, const float* lr, size_t n, float quiet,
                       float* const weights[2 * DECODE_ROWS]) {
    const V zero = splat(0.0f);
    const V one = splat(1.0f);
    const V half = splat(0.5f);
    const V half_norm = splat(static_cast<float>(NORMS[2])); // of C and S; L and R have 1
    for (size_t k = 0; k < n; k += LANES) {
        const V l2 = load(ll + k);
        const V r2 = load(rr + k);
        const V lr2 = load(lr + k);
        const V total = l2 + r2;
        const Mask steered = total > splat(quiet);
        const V divisor = max(total, splat(quiet));
        const V x = (l2 - r2) / divisor;
        const V y = 2.0f * lr2 / divisor;
        const V length = sqrt(x * x + y * y);
        // Strength 0 gives every row its passive projection.
        const V s = select(steered, min(one, length), zero);
        // The dominance vector is (cos 2p, sin 2p) scaled: the axis u =
        // (cos p, sin p) is its half angle, and a channel's cos 2(p - axis)
        // is one of +-cos 2p, +-sin 2p. No trigonometry.
        const Mask some = length > zero;
        const V inverse = one / max(length, splat(1e-30f));
        const V c2 = select(some, x * inverse, one);
        const V s2 = select(some, y * inverse, zero);
        // The half angle's direction, from whichever form keeps its digits
        // (a sign of u changes no row: u enters every term twice); both
        // forms are at least 1 long.
        const Mask right_half = c2 >= zero;
        const V hx = select(right_half, one + c2, s2);
        const V hy = select(right_half, s2, one - c2);
        const V h = sqrt(hx * hx + hy * hy);
        const V u0 = hx / h;
        const V u1 = hy / h;
        const V lower = 2.0f * s / (one + s);
        // One row: its passive projection v, its length and its facing,
        // cos 2(p - axis). Constant power between neighbours 45 degrees
        // apart: the channels within 45 degrees of the axis face it.
        auto row = [&](V v0, V v1, V norm, V facing, int f) {
            const V vu = v0 * u0 + v1 * u1;
            const V pan = max(zero, facing);
            const V q = select(vu < zero, -norm, norm) * pan;
            const V away = max(zero, -facing);
            const V gain = one - away * lower;
            const V moved = s * (q - vu);
            store(weights[f] + k, gain * (v0 + moved * u0));
            store(weights[DECODE_ROWS + f] + k, gain * (v1 + moved * u1));
        };
        row(one, zero, one, c2, 0);
        row(zero, one, one, -c2, 1);
        row(half, half, half_norm, s2, 2);
        row(half, -half, half_norm, -s2, 3);
    }
}

} // namespace render
