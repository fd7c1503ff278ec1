#include "limiter.h"

#include <algorithm>
#include <bit>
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
    tail_.assign(2 * lookahead_, 0.0f);
    held_.assign(2 * lookahead_, 0.0f);
    line_.assign(2 * (lookahead_ + kChunk), 0.0f);
    need_.assign(kChunk, kNoNeed);
    frame_ = 0;
    needed_until_ = 0;
    segment_.assign(window_, kNoNeed);
    hold_before_ = 1.0;
    suffix_.assign(window_ + 1, kNoNeed);
    prefix_ = kNoNeed;
    place_ = 0;
    released_ = 1.0;
    // Two averages of first_ + second_ - 1 = lookahead + 1 gains in all:
    // the reach of every one of them covers the frame leaving.
    first_ = (lookahead_ + 2) / 2;
    second_ = lookahead_ + 2 - first_;
    first_line_.assign(first_ + kChunk, kUnity);
    second_line_.assign(second_ + kChunk, static_cast<uint64_t>(first_) * kUnity);
    first_sum_ = static_cast<uint64_t>(first_) * kUnity;
    unity_sum_ = static_cast<uint64_t>(second_) * first_sum_;
    second_sum_ = unity_sum_;
}

bool Limiter::at_rest() const noexcept {
    return frame_ >= needed_until_ && released_ == 1.0 && second_sum_ == unity_sum_;
}

void Limiter::pass_through(float* io, size_t frames) noexcept {
    if (frames == 0) return;
    // Each frame leaves `lookahead` frames after it came in: the tail
    // leaves first, and the block's last frames become the tail. The gains
    // stay at unity and no need enters the hold.
    const size_t held = lookahead_;
    std::memcpy(held_.data(), tail_.data(), 2 * held * sizeof(float));
    if (frames >= held) {
        std::memcpy(tail_.data(), io + 2 * (frames - held), 2 * held * sizeof(float));
        std::memmove(io + 2 * held, io, 2 * (frames - held) * sizeof(float));
        std::memcpy(io, held_.data(), 2 * held * sizeof(float));
    } else {
        std::memcpy(tail_.data(), held_.data() + 2 * frames, 2 * (held - frames) * sizeof(float));
        std::memcpy(tail_.data() + 2 * (held - frames), io, 2 * frames * sizeof(float));
        std::memcpy(io, held_.data(), 2 * frames * sizeof(float));
    }
    frame_ += frames;
    place_ = static_cast<size_t>(frame_ % window_);
}

uint64_t Limiter::process(float* io, size_t frames) noexcept {
    return process(io, frames, detail::peak_of(io, 2 * frames));
}

uint64_t Limiter::process(float* io, size_t frames, float block_peak) noexcept {
    // At rest a block that stays below the ceiling only passes through the
    // delay: what the working path would do, without its bookkeeping.
    if (at_rest()) {
        if (block_peak <= ceiling_) {  // a NaN needs nothing here either
            pass_through(io, frames);
            return 0;
        }
        // Nothing in the hold's reach needs a gain, whatever its segments
        // kept from before the rest.
        std::fill(segment_.begin(), segment_.end(), kNoNeed);
        std::fill(suffix_.begin(), suffix_.end(), kNoNeed);
        prefix_ = kNoNeed;
    }
    uint64_t limited = 0;
    for (size_t at = 0; at < frames; at += kChunk) limited += limit_chunk(io + 2 * at, std::min(kChunk, frames - at));
    return limited;
}

uint64_t Limiter::limit_chunk(float* io, size_t frames) noexcept {
    const size_t look = lookahead_;
    const float ceiling = ceiling_;
    float* const line = line_.data();
    float* const need = need_.data();

    // Each frame's need, and the frames into the delay line behind the
    // tail. A value that is no finite number is no sound: it enters as 0,
    // so it cannot turn the gain or its neighbours into nonsense.
    std::memcpy(line, tail_.data(), 2 * look * sizeof(float));
    float* const in = line + 2 * look;
    // Told from the bits (the order of a float's magnitude is that of its
    // bits without the sign), so the loop runs in vector form and no
    // comparison of floats raises a flag.
    const auto ceiling_bits = std::bit_cast<uint32_t>(ceiling);
    for (size_t i = 0; i < frames; ++i) {
        const auto l = std::bit_cast<uint32_t>(io[2 * i]);
        const auto r = std::bit_cast<uint32_t>(io[2 * i + 1]);
        const uint32_t l_size = l & 0x7fffffffu, r_size = r & 0x7fffffffu;
        const uint32_t l_kept = l_size < 0x7f800000u ? l : 0u;  // a NaN or an infinity enters as 0
        const uint32_t r_kept = r_size < 0x7f800000u ? r : 0u;
        in[2 * i] = std::bit_cast<float>(l_kept);
        in[2 * i + 1] = std::bit_cast<float>(r_kept);
        const uint32_t peak = std::max(l_kept & 0x7fffffffu, r_kept & 0x7fffffffu);
        // Below the ceiling the quotient is exactly 1, the hold a frame
        // without need gives.
        need[i] = ceiling / std::bit_cast<float>(std::max(peak, ceiling_bits));
    }
    for (size_t i = frames; i-- > 0;) {
        const uint32_t l = std::bit_cast<uint32_t>(in[2 * i]) & 0x7fffffffu;
        const uint32_t r = std::bit_cast<uint32_t>(in[2 * i + 1]) & 0x7fffffffu;
        if (std::max(l, r) > ceiling_bits) {
            needed_until_ = frame_ + i + 1 + window_;
            break;
        }
    }

    // Then one frame at a time, segment by segment: the hold (the least
    // need of the window), the release, the gain's fixed point into the two
    // running averages (exact, in integers), and the gain on the frame
    // leaving. Where the release climbs, its chain of steps sets the pace
    // and the rest of the frame's work runs beside it. Where the hold capped
    // the gain before, that gain is the hold before, known without the
    // chain: the step from it (the same arithmetic on the same value) is
    // taken instead, so a held gain does not wait for the one before.
    const double share = release_;
    float prefix = prefix_;
    size_t place = place_;
    float* const segment = segment_.data();
    float* const suffix = suffix_.data();
    uint32_t* const fixed = first_line_.data() + first_;
    const uint32_t* const fixed_old = first_line_.data();
    uint64_t* const sums = second_line_.data() + second_;
    const uint64_t* const sums_old = second_line_.data();
    const uint64_t unity = unity_sum_;
    const double unity_sum = static_cast<double>(unity);
    uint64_t first_sum = first_sum_, second_sum = second_sum_;
    double released = released_;
    double hold_before = hold_before_;
    uint64_t limited = 0;
    for (size_t i = 0; i < frames;) {
        const size_t run = std::min(frames - i, window_ - place);
        for (size_t k = 0; k < run; ++k, ++i) {
            const float n = need[i];
            segment[place + k] = n;
            prefix = std::min(prefix, n);
            const double hold = static_cast<double>(std::min(prefix, suffix[place + k + 1]));
            // The hold is at most 1, so the release's own cap at unity
            // changes nothing the hold's does not; from unity the step
            // passes unity and the hold caps it all the same.
            const double from_hold = std::min(hold_before + (kReleaseTarget - hold_before) * share, hold);
            if (__builtin_expect(released == hold_before, 1)) {
                released = from_hold;
            } else {
                released = std::min(released + (kReleaseTarget - released) * share, hold);
            }
            hold_before = hold;
            // Every gain lies in (0, 1]: its fixed point fits a signed
            // 32-bit value, and a gain of 1 is kUnity itself.
            fixed[i] = static_cast<uint32_t>(static_cast<int32_t>(released * kUnity));
            first_sum = first_sum + fixed[i] - fixed_old[i];
            sums[i] = first_sum;
            second_sum = second_sum + first_sum - sums_old[i];
            const float out_l = line[2 * i];
            const float out_r = line[2 * i + 1];
            if (second_sum == unity) {
                io[2 * i] = out_l;
                io[2 * i + 1] = out_r;
            } else {
                ++limited;
                // The total lies below 2^63: read as signed, in one instruction.
                const float gain = static_cast<float>(static_cast<double>(static_cast<int64_t>(second_sum)) / unity_sum);
                io[2 * i] = std::clamp(out_l * gain, -ceiling, ceiling);
                io[2 * i + 1] = std::clamp(out_r * gain, -ceiling, ceiling);
            }
        }
        place += run;
        if (place == window_) {
            // The segment is whole: its least needs from each place on
            // serve the next segment's frames.
            float least = kNoNeed;
            for (size_t p = window_; p-- > 0;) {
                least = std::min(least, segment[p]);
                suffix[p] = least;
            }
            prefix = kNoNeed;
            place = 0;
        }
    }
    prefix_ = prefix;
    place_ = place;
    released_ = released;
    hold_before_ = hold_before;
    frame_ += frames;
    first_sum_ = first_sum;
    second_sum_ = second_sum;

    // The newest of each run become the history of the next chunk.
    std::memcpy(tail_.data(), line + 2 * frames, 2 * look * sizeof(float));
    std::memmove(first_line_.data(), first_line_.data() + frames, first_ * sizeof(uint32_t));
    std::memmove(second_line_.data(), second_line_.data() + frames, second_ * sizeof(uint64_t));
    return limited;
}

} // namespace softhost
