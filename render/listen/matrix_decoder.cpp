#include "matrix_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>

#include "steering_law.h"

namespace render {

// The passive decode is the fixed matrix of steering_law.h, frame by frame;
// the active one steers each frequency band by that law (band_steering.h).
// Either way the 5.1 layout splits the surround into a decorrelated pair.

namespace {

float as_float(int16_t v) { return static_cast<float>(v); }
float as_float(float v) { return v; }

} // namespace

const char* mode_name(DecodeMode mode) { return mode == DecodeMode::active ? "active" : "passive"; }
const char* layout_name(DecodeLayout layout) { return layout == DecodeLayout::lcrs ? "lcrs" : "5.1"; }
int layout_channels(DecodeLayout layout) { return layout == DecodeLayout::lcrs ? 4 : 6; }

MatrixDecoder::MatrixDecoder(int32_t rate, DecodeMode mode, DecodeLayout layout) : mode_(mode), layout_(layout) {
    if (mode == DecodeMode::active) bands_ = std::make_unique<BandSteering>(rate);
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

template <typename Sample>
void MatrixDecoder::run_passive(const Sample* stereo, size_t frames, float* out) {
    // The same single-precision operations as the matrix would make, so
    // that (L +- R) / 2 of 16-bit input stays exact.
    const DecodeMatrix m = passive_matrix();
    for (size_t i = 0; i < frames; ++i) {
        const float l = as_float(stereo[2 * i]);
        const float r = as_float(stereo[2 * i + 1]);
        for (int k = 0; k < DECODE_ROWS; ++k) out[DECODE_ROWS * i + static_cast<size_t>(k)] = m[0][k] * l + m[1][k] * r;
    }
}

template <typename Sample>
void MatrixDecoder::run(const Sample* stereo, size_t frames, float* out, float* powers) {
    if (!bands_) powers = nullptr; // a passive decode steers nothing
    if (layout_ == DecodeLayout::lcrs || !out) {
        if (bands_) {
            bands_->process(stereo, frames, out, powers);
        } else if (out) {
            run_passive(stereo, frames, out);
        }
        return;
    }
    // 5.1: the four feeds a stretch at a time, then spread to six channels.
    constexpr size_t STRETCH = 256;
    float feeds[DECODE_ROWS * STRETCH];
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min(STRETCH, frames - done);
        if (bands_) {
            bands_->process(stereo + 2 * done, n, feeds, powers ? powers + DECODE_ROWS * done : nullptr);
        } else {
            run_passive(stereo + 2 * done, n, feeds);
        }
        for (size_t i = 0; i < n; ++i) {
            const float* f = feeds + DECODE_ROWS * i;
            float* o = out + 6 * (done + i);
            o[0] = f[0];
            o[1] = f[1];
            o[2] = f[2];
            o[3] = 0.0f; // no separate bass in a two-channel matrix
            split_surround(f[3], &o[4], &o[5]);
        }
        done += n;
    }
}

void MatrixDecoder::process(const int16_t* stereo, size_t frames, float* out) { run(stereo, frames, out, nullptr); }
void MatrixDecoder::process(const float* stereo, size_t frames, float* out) { run(stereo, frames, out, nullptr); }
void MatrixDecoder::process(const int16_t* stereo, size_t frames, float* out, float* powers) {
    run(stereo, frames, out, powers);
}
void MatrixDecoder::process(const float* stereo, size_t frames, float* out, float* powers) {
    run(stereo, frames, out, powers);
}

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
// CHANNELS 0 stands for frames that are the powers of L, R, C and S already.
// Out of line: inlined in the meter's loop, it spills a register per frame.
template <size_t CHANNELS, size_t SETS>
[[gnu::noinline]] void add_powers(const float* decoded, size_t frames, std::array<SteeringMeter::Sums*, SETS> sets) {
    std::array<SteeringMeter::Sums, SETS> sums;
    for (size_t k = 0; k < SETS; ++k) sums[k] = *sets[k];
    constexpr size_t STRIDE = CHANNELS == 0 ? 4 : CHANNELS;
    for (size_t i = 0; i < frames; ++i) {
        const float* f = decoded + STRIDE * i;
        double l, r, c, s;
        if constexpr (CHANNELS == 0) {
            l = f[0];
            r = f[1];
            c = f[2];
            s = f[3];
        } else {
            l = double(f[0]) * f[0];
            r = double(f[1]) * f[1];
            c = double(f[2]) * f[2];
            if constexpr (CHANNELS == 4) {
                s = double(f[3]) * f[3];
            } else {
                s = double(f[4]) * f[4] + double(f[5]) * f[5];
            }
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
    add_frames(decoded, frames, layout_ == DecodeLayout::lcrs ? 4 : 6);
}

void SteeringMeter::add_powers(const float* powers, size_t frames) { add_frames(powers, frames, 0); }

void SteeringMeter::add_frames(const float* decoded, size_t frames, size_t channels) {
    std::vector<Sums*> sets;
    for (Windows& w : lengths_) sets.push_back(&w.sums);
    const size_t stride = channels == 0 ? 4 : channels;
    while (frames > 0 && !lengths_.empty()) {
        size_t n = frames;
        for (const Windows& w : lengths_) n = std::min(n, w.length - w.in_window);
        if (channels == 0) {
            add_powers_to<0>(decoded, n, sets);
        } else if (channels == 4) {
            add_powers_to<4>(decoded, n, sets);
        } else {
            add_powers_to<6>(decoded, n, sets);
        }
        decoded += stride * n;
        frames -= n;
        frames_ += n;
        for (Windows& w : lengths_) w.in_window += n;
        close_full_windows();
    }
}

void SteeringMeter::add_runs(const BandSteering::PowerRun* runs, size_t count) {
    for (size_t r = 0; r < count && !lengths_.empty(); ++r) {
        // A float times a count of frames below 2^29 is exact in a double:
        // one product stands for the frames' sum.
        const BandSteering::PowerRun& run = runs[r];
        for (size_t left = run.frames; left > 0;) {
            size_t n = left;
            for (const Windows& w : lengths_) n = std::min(n, w.length - w.in_window);
            const double frames = static_cast<double>(n);
            for (Windows& w : lengths_) {
                for (size_t c = 0; c < 4; ++c) w.sums[c] += static_cast<double>(run.power[c]) * frames;
                w.in_window += n;
            }
            left -= n;
            frames_ += n;
            close_full_windows();
        }
    }
}

void SteeringMeter::close_full_windows() {
    for (Windows& w : lengths_) {
        if (w.in_window == w.length) {
            w.done.push_back(close(w.in_window, w.sums, frames_));
            w.in_window = 0;
            w.sums = {};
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
