#include "limiter.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "peak.h"

namespace softhost {

namespace {

// The release heads a little above unity and stops there, so it reaches
// unity in a few time constants instead of creeping towards it for seconds
// (the corner where it stops is smoothed by the attack's averages).
constexpr double kReleaseTarget = 1.005;

} // namespace

void Limiter::init(uint32_t rate, float ceiling) {
    ceiling_ = ceiling >= 1.0f && ceiling <= kFullScale ? ceiling : kFullScale;
    lookahead_ = std::max<size_t>(2, static_cast<size_t>(std::lround(kLookaheadSeconds * rate)));
    window_ = lookahead_ + 1 + static_cast<size_t>(std::lround(kHoldSeconds * rate));
    release_ = 1.0 - std::exp(-1.0 / (kReleaseSeconds * rate));
    const size_t ring = lookahead_ + 1;
    delay_.assign(2 * ring, 0.0f);
    held_.assign(2 * lookahead_, 0.0f);
    at_ = 0;
    frame_ = 0;
    least_at_.assign(window_ + 1, 0);  // the window's frames and the one coming in
    least_need_.assign(window_ + 1, 1.0f);
    least_head_ = 0;
    least_size_ = 0;
    released_ = 1.0;
    // Two averages of first_ + second_ - 1 = lookahead + 1 gains in all:
    // the reach of every one of them covers the frame leaving.
    first_ = (lookahead_ + 2) / 2;
    second_ = lookahead_ + 2 - first_;
    first_ring_.assign(first_, kUnity);
    second_ring_.assign(second_, static_cast<uint64_t>(first_) * kUnity);
    first_at_ = second_at_ = 0;
    first_sum_ = static_cast<uint64_t>(first_) * kUnity;
    unity_sum_ = static_cast<uint64_t>(second_) * first_sum_;
    second_sum_ = unity_sum_;
}

bool Limiter::at_rest() const noexcept {
    return least_size_ == 0 && released_ == 1.0 && second_sum_ == unity_sum_;
}

void Limiter::pass_through(float* io, size_t frames) noexcept {
    if (frames == 0) return;
    // What the frame-by-frame loop does at unity gain, as block moves: each
    // frame leaves `lookahead` frames after it came in, and the ring ends
    // up holding the newest `ring` frames at the places that loop would
    // have put them. The gains stay at unity and no need enters the hold.
    const size_t ring = lookahead_ + 1;
    const size_t held = lookahead_;  // frames of the ring that leave before this block's own
    // The frames to leave first, oldest first: those after the newest (two
    // stretches of the ring, each copied whole).
    const size_t oldest = (at_ + 2) % ring;
    const size_t to_end = std::min(held, ring - oldest);
    std::memcpy(held_.data(), delay_.data() + 2 * oldest, 2 * to_end * sizeof(float));
    std::memcpy(held_.data() + 2 * to_end, delay_.data(), 2 * (held - to_end) * sizeof(float));
    const size_t newest = (at_ + frames % ring) % ring;  // where the loop would leave the newest frame
    const size_t kept = std::min(frames, ring);
    for (size_t d = 0, to = newest; d < kept; ++d, to = to == 0 ? ring - 1 : to - 1) {
        delay_[2 * to] = io[2 * (frames - 1 - d)];
        delay_[2 * to + 1] = io[2 * (frames - 1 - d) + 1];
    }
    if (frames > held) std::memmove(io + 2 * held, io, 2 * (frames - held) * sizeof(float));
    std::memcpy(io, held_.data(), 2 * std::min(frames, held) * sizeof(float));
    at_ = newest;
    frame_ += frames;
}

uint64_t Limiter::process(float* io, size_t frames) noexcept {
    return process(io, frames, detail::peak_of(io, 2 * frames));
}

uint64_t Limiter::process(float* io, size_t frames, float block_peak) noexcept {
    // At rest a block that stays below the ceiling only passes through the
    // delay: what the loop below would do, without its bookkeeping.
    if (at_rest() && block_peak <= ceiling_) {  // a NaN needs nothing here either
        pass_through(io, frames);
        return 0;
    }
    const size_t ring = lookahead_ + 1;
    const size_t cap = window_ + 1;
    const float ceiling = ceiling_;
    const double unity_sum = static_cast<double>(unity_sum_);
    // The state in locals while the loop runs: the stores to `io` cannot
    // then be taken to change it.
    size_t at = at_, head = least_head_, size = least_size_;
    size_t first_at = first_at_, second_at = second_at_;
    uint64_t frame = frame_, first_sum = first_sum_, second_sum = second_sum_;
    double released = released_;
    float* const delay = delay_.data();
    uint64_t* const least_at = least_at_.data();
    float* const least_need = least_need_.data();
    uint32_t* const first_ring = first_ring_.data();
    uint64_t* const second_ring = second_ring_.data();
    auto wrap = [cap](size_t k) { return k >= cap ? k - cap : k; };
    uint64_t limited = 0;
    for (size_t i = 0; i < frames; ++i) {
        // A value that is no finite number is no sound: it enters as 0, so
        // it cannot turn the gain or its neighbours into nonsense.
        float in_l = io[2 * i];
        float in_r = io[2 * i + 1];
        if (!(std::fabs(in_l) <= FLT_MAX)) in_l = 0.0f;
        if (!(std::fabs(in_r) <= FLT_MAX)) in_r = 0.0f;
        // The newest frame takes the place of the one that left last; the
        // one to leave now is then the oldest in the ring, lookahead frames
        // old.
        at = at + 1 == ring ? 0 : at + 1;
        const size_t leaving = at + 1 == ring ? 0 : at + 1;
        delay[2 * at] = in_l;
        delay[2 * at + 1] = in_r;
        const float out_l = delay[2 * leaving];
        const float out_r = delay[2 * leaving + 1];

        // Hold: the least need of the window. The queue drops the frames a
        // newer, needier one makes irrelevant, and the one that left the
        // window.
        const float peak = std::max(std::fabs(in_l), std::fabs(in_r));
        if (peak > ceiling) {
            const float need = ceiling / peak;
            while (size > 0 && least_need[wrap(head + size - 1)] >= need) --size;
            const size_t slot = wrap(head + size);
            least_at[slot] = frame;
            least_need[slot] = need;
            ++size;
        }
        if (size > 0 && least_at[head] + window_ <= frame) {
            head = wrap(head + 1);
            --size;
        }
        ++frame;
        const double hold = size > 0 ? static_cast<double>(least_need[head]) : 1.0;

        // Release, then the fixed-point gain into both averages.
        if (released < 1.0) released = std::min(1.0, released + (kReleaseTarget - released) * release_);
        released = std::min(released, hold);
        const uint32_t fixed = released >= 1.0 ? kUnity : static_cast<uint32_t>(released * kUnity);
        first_sum = first_sum + fixed - first_ring[first_at];
        first_ring[first_at] = fixed;
        first_at = first_at + 1 == first_ ? 0 : first_at + 1;
        second_sum = second_sum + first_sum - second_ring[second_at];
        second_ring[second_at] = first_sum;
        second_at = second_at + 1 == second_ ? 0 : second_at + 1;

        if (second_sum == unity_sum_) {
            io[2 * i] = out_l;
            io[2 * i + 1] = out_r;
        } else {
            ++limited;
            const float gain = static_cast<float>(static_cast<double>(second_sum) / unity_sum);
            io[2 * i] = std::clamp(out_l * gain, -ceiling, ceiling);
            io[2 * i + 1] = std::clamp(out_r * gain, -ceiling, ceiling);
        }
    }
    at_ = at;
    least_head_ = head;
    least_size_ = size;
    first_at_ = first_at;
    second_at_ = second_at;
    frame_ = frame;
    first_sum_ = first_sum;
    second_sum_ = second_sum;
    released_ = released;
    return limited;
}

} // namespace softhost
