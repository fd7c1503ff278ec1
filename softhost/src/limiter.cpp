#include "limiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "peak.h"

namespace softhost {

void Limiter::init(uint32_t rate) {
    lookahead_ = std::max<size_t>(1, static_cast<size_t>(std::lround(kLookaheadSeconds * rate)));
    release_ = 1.0 - std::exp(-1.0 / (kReleaseSeconds * rate));
    const size_t ring = lookahead_ + 1;
    delay_.assign(2 * ring, 0.0f);
    held_.assign(2 * lookahead_, 0.0f);
    least_at_.assign(ring + 1, 0);  // the ring's frames and the one coming in
    least_need_.assign(ring + 1, 1.0f);
    least_head_ = 0;
    least_size_ = 0;
    frame_ = 0;
    eased_.assign(ring, 1.0f);
    at_ = 0;
    easing_ = 0;
    eased_sum_ = static_cast<double>(ring);
    released_ = 1.0f;
}

void Limiter::pass_through(float* io, size_t frames) noexcept {
    if (frames == 0) return;
    // What the frame-by-frame loop does at unity gain, as block moves: each
    // frame leaves `lookahead` frames after it came in, and the ring ends
    // up holding the newest `ring` frames at the places that loop would
    // have put them.
    const size_t ring = lookahead_ + 1;
    const size_t held = lookahead_;  // frames of the ring that leave before this block's own
    // The frames to leave first, oldest first: those after the newest.
    for (size_t k = 0; k < held; ++k) {
        size_t from = at_ + 2 + k;
        from %= ring;
        held_[2 * k] = delay_[2 * from];
        held_[2 * k + 1] = delay_[2 * from + 1];
    }
    const size_t newest = (at_ + frames % ring) % ring;  // where the loop would leave the newest frame
    const size_t kept = std::min(frames, ring);
    for (size_t d = 0; d < kept; ++d) {
        const size_t to = (newest + ring - d) % ring;
        delay_[2 * to] = io[2 * (frames - 1 - d)];
        delay_[2 * to + 1] = io[2 * (frames - 1 - d) + 1];
    }
    if (frames > held) std::memmove(io + 2 * held, io, 2 * (frames - held) * sizeof(float));
    std::memcpy(io, held_.data(), 2 * std::min(frames, held) * sizeof(float));
    at_ = newest;
    // The queue then holds the newest frame alone.
    frame_ += frames;
    least_head_ = 0;
    least_size_ = 1;
    least_at_[0] = frame_ - 1;
    least_need_[0] = 1.0f;
}

uint64_t Limiter::process(float* io, size_t frames) noexcept {
    const size_t ring = lookahead_ + 1;
    uint64_t limited = 0;
    // At rest (unity gain, nothing in reach needing less) a block that stays
    // below the ceiling only passes through the delay: what the loop below
    // would do, without its bookkeeping.
    if (easing_ == 0 && released_ == 1.0f && (least_size_ == 0 || least_need_[least_head_] == 1.0f)) {
        if (detail::peak_of(io, 2 * frames) <= kCeiling) {  // a NaN needs nothing here either
            pass_through(io, frames);
            return 0;
        }
    }
    // The state in locals while the loop runs: the stores to `io` cannot
    // then be taken to change it.
    size_t at = at_, head = least_head_, size = least_size_, easing = easing_;
    uint64_t frame = frame_;
    double eased_sum = eased_sum_;
    float released_last = released_;
    float* const delay = delay_.data();
    float* const eased = eased_.data();
    uint64_t* const least_at = least_at_.data();
    float* const least_need = least_need_.data();
    const size_t cap = ring + 1;
    auto wrap = [cap](size_t k) { return k >= cap ? k - cap : k; };
    for (size_t i = 0; i < frames; ++i) {
        // The newest frame takes the place of the one that left last; the
        // one to leave now is then the oldest in the ring, lookahead frames
        // old.
        at = at + 1 == ring ? 0 : at + 1;
        const size_t leaving = at + 1 == ring ? 0 : at + 1;
        const float in_l = io[2 * i];
        const float in_r = io[2 * i + 1];
        delay[2 * at] = in_l;
        delay[2 * at + 1] = in_r;
        const float out_l = delay[2 * leaving];
        const float out_r = delay[2 * leaving + 1];

        const float peak = std::max(std::fabs(in_l), std::fabs(in_r));
        const float need = peak > kCeiling ? kCeiling / peak : 1.0f;  // a NaN peak needs nothing: clamped later

        // The gain the frame leaving now may have at most: the least any
        // frame in the ring needs (it is the oldest of them), approached by
        // the release from above. The queue drops the frames a newer,
        // needier one makes irrelevant, and the one that left the ring.
        while (size > 0 && least_need[wrap(head + size - 1)] >= need) --size;
        const size_t slot = wrap(head + size);
        least_at[slot] = frame;
        least_need[slot] = need;
        ++size;
        if (frame >= ring && least_at[head] <= frame - ring) {
            head = wrap(head + 1);
            --size;
        }
        ++frame;
        const float least = least_need[head];
        float released = released_last < 1.0f ? static_cast<float>(released_last + (1.0 - released_last) * release_) : 1.0f;
        if (released > 0.999999f) released = 1.0f;
        released = std::min(released, least);
        released_last = released;

        // The average of the last `ring` released gains: each of them allows
        // at most what the frame leaving now needs, since the reach of each
        // covers it.
        if (eased[at] < 1.0f) --easing;
        eased_sum += static_cast<double>(released) - eased[at];
        eased[at] = released;
        if (released < 1.0f) ++easing;
        float gain = 1.0f;
        if (easing == 0) {
            eased_sum = static_cast<double>(ring);  // no drift carried out of a limited stretch
        } else {
            gain = static_cast<float>(eased_sum / static_cast<double>(ring));
            if (gain >= 1.0f) gain = 1.0f;
        }
        if (gain < 1.0f) {
            ++limited;
            io[2 * i] = out_l * gain;
            io[2 * i + 1] = out_r * gain;
        } else {
            io[2 * i] = out_l;
            io[2 * i + 1] = out_r;
        }
    }
    at_ = at;
    least_head_ = head;
    least_size_ = size;
    easing_ = easing;
    frame_ = frame;
    eased_sum_ = eased_sum;
    released_ = released_last;
    return limited;
}

} // namespace softhost
