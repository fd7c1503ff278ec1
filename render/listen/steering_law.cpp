#include "steering_law.h"

#include <algorithm>
#include <cmath>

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

DecodeMatrix steering_matrix(double ll, double rr, double lr, double quiet) {
    const double total = ll + rr;
    DecodeMatrix m = passive_matrix();
    if (!(total > quiet)) return m;
    const double x = (ll - rr) / total;
    const double y = 2.0 * lr / total;
    const double length = std::sqrt(x * x + y * y);
    const double s = std::min(1.0, length);
    // The dominance vector is (cos 2p, sin 2p) scaled: the axis u =
    // (cos p, sin p) is its half angle, and a channel's cos 2(p - axis)
    // is one of +-cos 2p, +-sin 2p. No trigonometry per control step.
    const double c2 = length > 0.0 ? x / length : 1.0;
    const double s2 = length > 0.0 ? y / length : 0.0;
    // The half angle's direction, from whichever form keeps its digits
    // (a sign of u changes no row: u enters every term twice).
    const double hx = c2 >= 0.0 ? 1.0 + c2 : s2;
    const double hy = c2 >= 0.0 ? s2 : 1.0 - c2;
    const double h = std::sqrt(hx * hx + hy * hy);
    const double u[2] = {hx / h, hy / h};
    const double facings[DECODE_ROWS] = {c2, -c2, s2, -s2}; // cos 2(p - axis) for L, R, C, S
    for (int k = 0; k < DECODE_ROWS; ++k) {
        const double* v = PASSIVE[k];
        const double vu = v[0] * u[0] + v[1] * u[1];
        const double facing = facings[k];
        // Constant power between neighbours 45 degrees apart: the
        // channels within 45 degrees of the axis face it.
        const double pan = std::max(0.0, facing);
        const double q = (vu < 0.0 ? -1.0 : 1.0) * NORMS[k] * pan;
        const double away = std::max(0.0, -facing);
        const double gain = 1.0 - away * 2.0 * s / (1.0 + s);
        for (int j = 0; j < 2; ++j) m[j][k] = static_cast<float>(gain * (v[j] + s * (q - vu) * u[j]));
    }
    return m;
}

} // namespace render
