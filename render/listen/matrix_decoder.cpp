#include "matrix_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>

namespace render {

// The laws, for a stereo frame x = (L, R):
//
// Passive: each output k is a fixed projection v_k . x with v_L = (1, 0),
// v_R = (0, 1), v_C = (1/2, 1/2), v_S = (1/2, -1/2). On the plane of (L, R)
// the four lie on axes 45 degrees apart: L at 0, C at 45, R at 90, S at -45
// (an axis, not a vector: a sound and its inverse lie on the same one).
//
// Active: envelope followers give the smoothed powers <L^2>, <R^2> and <LR>.
// The L/R ratio and the C/S ratio (<C^2> - <S^2> = <LR>) are the two
// components of a dominance vector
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
// One attack/release decision on the total power drives all three
// followers, so that their 2 x 2 matrix stays a covariance (d <= 1) and a
// single sound reads d = 1 however its level moves. The matrix is worked
// out every CONTROL_FRAMES frames and ramped linearly in between.

namespace {

constexpr size_t CONTROL_FRAMES = 32;
constexpr int ROWS = 4; // L, R, C, S
// Below this total power (on the 16-bit scale, about -100 dBFS) there is no
// direction worth following and the decode is passive.
constexpr double QUIET_POWER = 1e-1;

// Passive projections on the (L, R) plane; their axes lie at 0, 90, 45 and
// -45 degrees.
constexpr double PASSIVE[ROWS][2] = {{1.0, 0.0}, {0.0, 1.0}, {0.5, 0.5}, {0.5, -0.5}};
// Their lengths, worked out once rather than at every control step.
const std::array<double, ROWS> NORMS = [] {
    std::array<double, ROWS> n{};
    for (int k = 0; k < ROWS; ++k) n[k] = std::hypot(PASSIVE[k][0], PASSIVE[k][1]);
    return n;
}();

std::array<std::array<float, ROWS>, 2> passive_matrix() {
    std::array<std::array<float, ROWS>, 2> m{};
    for (int k = 0; k < ROWS; ++k) {
        m[0][k] = static_cast<float>(PASSIVE[k][0]);
        m[1][k] = static_cast<float>(PASSIVE[k][1]);
    }
    return m;
}

double coefficient(double seconds, int32_t rate) { return 1.0 - std::exp(-1.0 / (seconds * rate)); }

float as_float(int16_t v) { return static_cast<float>(v); }
float as_float(float v) { return v; }

} // namespace

const char* mode_name(DecodeMode mode) { return mode == DecodeMode::active ? "active" : "passive"; }
const char* layout_name(DecodeLayout layout) { return layout == DecodeLayout::lcrs ? "lcrs" : "5.1"; }
int layout_channels(DecodeLayout layout) { return layout == DecodeLayout::lcrs ? 4 : 6; }

MatrixDecoder::MatrixDecoder(int32_t rate, DecodeMode mode, DecodeLayout layout)
    : mode_(mode), layout_(layout), attack_(coefficient(DECODER_ATTACK, rate)),
      release_(coefficient(DECODER_RELEASE, rate)), matrix_(passive_matrix()), target_(matrix_) {
    // Delays (ms) of the two all-pass chains: unrelated lengths, so that the
    // two rear channels share the surround's spectrum but not its phase.
    constexpr double DELAYS[2][3] = {{2.3, 4.7, 7.1}, {3.1, 5.9, 8.9}};
    for (size_t side = 0; side < 2; ++side) {
        for (size_t i = 0; i < 3; ++i) {
            AllPass& a = chains_[side][i];
            const size_t n = std::max<size_t>(1, static_cast<size_t>(std::lround(DELAYS[side][i] * 1e-3 * rate)));
            a.line.assign(n, 0.0f);
            a.gain = 0.5f;
        }
    }
}

void MatrixDecoder::steer() {
    const double total = p_ll_ + p_rr_;
    Matrix m = passive_matrix();
    if (mode_ == DecodeMode::active && total > QUIET_POWER) {
        const double x = (p_ll_ - p_rr_) / total;
        const double y = 2.0 * p_lr_ / total;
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
        const double facings[ROWS] = {c2, -c2, s2, -s2}; // cos 2(p - axis) for L, R, C, S
        for (int k = 0; k < ROWS; ++k) {
            const double* v = PASSIVE[k];
            const double vu = v[0] * u[0] + v[1] * u[1];
            const double norm = NORMS[k];
            const double facing = facings[k];
            // Constant power between neighbours 45 degrees apart: the
            // channels within 45 degrees of the axis face it.
            const double pan = std::max(0.0, facing);
            const double q = (vu < 0.0 ? -1.0 : 1.0) * norm * pan;
            const double away = std::max(0.0, -facing);
            const double gain = 1.0 - away * 2.0 * s / (1.0 + s);
            for (int j = 0; j < 2; ++j) {
                m[j][k] = static_cast<float>(gain * (v[j] + s * (q - vu) * u[j]));
            }
        }
    }
    target_ = m;
    for (size_t j = 0; j < 2; ++j) {
        for (int k = 0; k < ROWS; ++k) slope_[j][k] = (target_[j][k] - matrix_[j][k]) / static_cast<float>(CONTROL_FRAMES);
    }
}

void MatrixDecoder::split_surround(float s, float* rear_left, float* rear_right) {
    float* outs[2] = {rear_left, rear_right};
    for (size_t side = 0; side < 2; ++side) {
        float v = s;
        for (AllPass& a : chains_[side]) {
            // Schroeder all-pass: w[n] = x[n] + g w[n-D], y[n] = w[n-D] - g w[n].
            const float delayed = a.line[a.at];
            const float w = v + a.gain * delayed;
            v = delayed - a.gain * w;
            a.line[a.at] = w;
            if (++a.at == a.line.size()) a.at = 0;
        }
        // Each of the pair carries half the surround's power.
        *outs[side] = v * static_cast<float>(std::numbers::sqrt2 / 2.0);
    }
}

namespace {

// The four rows side by side: each lane's products and sums are the same
// single-precision operations one row at a time would make, all at once.
using Rows = float __attribute__((vector_size(ROWS * sizeof(float))));

Rows rows_of(const std::array<float, ROWS>& a) {
    Rows v;
    std::memcpy(&v, a.data(), sizeof v);
    return v;
}

} // namespace

template <typename Sample>
void MatrixDecoder::run(const Sample* stereo, size_t frames, float* out) {
    const bool active = mode_ == DecodeMode::active;
    const bool lcrs = layout_ == DecodeLayout::lcrs;
    const size_t channels = static_cast<size_t>(this->channels());
    // The state lives in locals through the loop: the compiler cannot tell
    // the output floats from the matrix's, and would reload it every frame.
    double p_ll = p_ll_;
    double p_rr = p_rr_;
    double p_lr = p_lr_;
    Rows from_l = rows_of(matrix_[0]); // the weights of the input's L
    Rows from_r = rows_of(matrix_[1]);
    Rows step_l = rows_of(slope_[0]);
    Rows step_r = rows_of(slope_[1]);
    size_t until_control = until_control_;
    for (size_t i = 0; i < frames; ++i) {
        const float l = as_float(stereo[2 * i]);
        const float r = as_float(stereo[2 * i + 1]);
        if (active) {
            const double ll = double(l) * l;
            const double rr = double(r) * r;
            const double lr = double(l) * r;
            const double a = ll + rr > p_ll + p_rr ? attack_ : release_;
            p_ll += a * (ll - p_ll);
            p_rr += a * (rr - p_rr);
            p_lr += a * (lr - p_lr);
            if (until_control == 0) {
                matrix_ = target_;
                from_l = rows_of(matrix_[0]);
                from_r = rows_of(matrix_[1]);
                p_ll_ = p_ll;
                p_rr_ = p_rr;
                p_lr_ = p_lr;
                steer();
                step_l = rows_of(slope_[0]);
                step_r = rows_of(slope_[1]);
                until_control = CONTROL_FRAMES;
            }
            --until_control;
            from_l += step_l;
            from_r += step_r;
        }
        const Rows feeds = from_l * l + from_r * r;
        float* o = out + channels * i;
        if (lcrs) {
            std::memcpy(o, &feeds, sizeof feeds);
        } else {
            o[0] = feeds[0];
            o[1] = feeds[1];
            o[2] = feeds[2];
            o[3] = 0.0f; // no separate bass in a two-channel matrix
            split_surround(feeds[3], &o[4], &o[5]);
        }
    }
    p_ll_ = p_ll;
    p_rr_ = p_rr;
    p_lr_ = p_lr;
    std::memcpy(matrix_[0].data(), &from_l, sizeof from_l);
    std::memcpy(matrix_[1].data(), &from_r, sizeof from_r);
    until_control_ = until_control;
}

void MatrixDecoder::process(const int16_t* stereo, size_t frames, float* out) { run(stereo, frames, out); }
void MatrixDecoder::process(const float* stereo, size_t frames, float* out) { run(stereo, frames, out); }

SteeringMeter::SteeringMeter(int32_t rate, double window_seconds, DecodeLayout layout)
    : SteeringMeter(rate, std::vector<double>{window_seconds}, layout) {}

SteeringMeter::SteeringMeter(int32_t rate, const std::vector<double>& window_seconds, DecodeLayout layout)
    : rate_(rate), layout_(layout) {
    for (const double seconds : window_seconds) {
        Windows w;
        w.length = std::max<size_t>(1, static_cast<size_t>(std::llround(std::clamp(seconds, 1e-3, 3600.0) * rate)));
        lengths_.push_back(std::move(w));
    }
}

Steering SteeringMeter::close(size_t count, const Sums& sums, uint64_t end_frame) const {
    auto db = [count](double sum) {
        const double ms = sum / (static_cast<double>(count) * 32768.0 * 32768.0);
        return ms > 0.0 ? 10.0 * std::log10(ms) : -std::numeric_limits<double>::infinity();
    };
    Steering s;
    s.end = static_cast<double>(end_frame) / rate_;
    s.start = static_cast<double>(end_frame - count) / rate_;
    s.left = db(sums[0]);
    s.right = db(sums[1]);
    s.front = db(sums[2]);
    s.back = db(sums[3]);
    return s;
}

namespace {

// Adds the powers of `frames` decoded frames to each of SETS sums, in frame
// order (so the totals come out the same however the frames are split, and
// for every set as for one alone); a frame's powers are taken once for all.
// Out of line: inlined in the meter's loop, it spills a register per frame.
template <size_t CHANNELS, size_t SETS>
[[gnu::noinline]] void add_powers(const float* decoded, size_t frames, std::array<SteeringMeter::Sums*, SETS> sets) {
    std::array<SteeringMeter::Sums, SETS> sums;
    for (size_t k = 0; k < SETS; ++k) sums[k] = *sets[k];
    for (size_t i = 0; i < frames; ++i) {
        const float* f = decoded + CHANNELS * i;
        const double l = double(f[0]) * f[0];
        const double r = double(f[1]) * f[1];
        const double c = double(f[2]) * f[2];
        double s;
        if constexpr (CHANNELS == 4) {
            s = double(f[3]) * f[3];
        } else {
            s = double(f[4]) * f[4] + double(f[5]) * f[5];
        }
        for (size_t k = 0; k < SETS; ++k) {
            sums[k][0] += l;
            sums[k][1] += r;
            sums[k][2] += c;
            sums[k][3] += s;
        }
    }
    for (size_t k = 0; k < SETS; ++k) *sets[k] = sums[k];
}

template <size_t CHANNELS>
void add_powers_to(const float* decoded, size_t frames, std::span<SteeringMeter::Sums*> sets) {
    // Two at a time: the report's and the plot's lengths in one loop.
    size_t k = 0;
    for (; k + 2 <= sets.size(); k += 2) add_powers<CHANNELS, 2>(decoded, frames, {sets[k], sets[k + 1]});
    if (k < sets.size()) add_powers<CHANNELS, 1>(decoded, frames, {sets[k]});
}

} // namespace

void SteeringMeter::add(const float* decoded, size_t frames) {
    const size_t channels = static_cast<size_t>(layout_channels(layout_));
    std::vector<Sums*> sets;
    for (Windows& w : lengths_) sets.push_back(&w.sums);
    while (frames > 0 && !lengths_.empty()) {
        size_t n = frames;
        for (const Windows& w : lengths_) n = std::min(n, w.length - w.in_window);
        if (layout_ == DecodeLayout::lcrs) {
            add_powers_to<4>(decoded, n, sets);
        } else {
            add_powers_to<6>(decoded, n, sets);
        }
        decoded += channels * n;
        frames -= n;
        frames_ += n;
        for (Windows& w : lengths_) {
            w.in_window += n;
            if (w.in_window == w.length) {
                w.done.push_back(close(w.in_window, w.sums, frames_));
                w.in_window = 0;
                w.sums = {};
            }
        }
    }
}

std::vector<Steering> SteeringMeter::windows(size_t which) const {
    if (which >= lengths_.size()) return {};
    const Windows& w = lengths_[which];
    std::vector<Steering> all = w.done;
    if (w.in_window > 0) all.push_back(close(w.in_window, w.sums, frames_));
    return all;
}

} // namespace render
