// The limiter against a plain frame-by-frame form of the same law kept
// here: every output value, bit for bit, and every block's count of limited
// frames, on loud mixes cut into blocks of every kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "limiter.h"
#include "peak.h"

namespace {

// One frame at a time: the hold's least need by a monotone queue, the
// release, and the two running averages in rings. At rest a block below the
// ceiling only passes through the delay, as it came.
class FrameByFrameLimiter {
public:
    // A ceiling outside 1 to kFullScale falls back to kFullScale, and so does NaN, since both
    // comparisons are false for it.
    FrameByFrameLimiter(uint32_t rate, float ceiling) {
        ceiling_ = ceiling >= 1.0f && ceiling <= softhost::Limiter::kFullScale ? ceiling : softhost::Limiter::kFullScale;
        lookahead_ = std::max<size_t>(2, static_cast<size_t>(std::lround(softhost::Limiter::kLookaheadSeconds * rate)));
        // A need must outlast its own peak's wait in the delay (lookahead_ + 1 frames, counting
        // both ends); the hold time comes on top.
        window_ = lookahead_ + 1 + static_cast<size_t>(std::lround(softhost::Limiter::kHoldSeconds * rate));
        release_ = 1.0 - std::exp(-1.0 / (softhost::Limiter::kReleaseSeconds * rate));
        delay_.assign(2 * (lookahead_ + 1), 0.0f);
        // Two running averages in a row reach first_ + second_ - 1 = lookahead_ + 1 frames. With a
        // look-ahead of 10 both are 6 long and reach 11, so when a peak leaves the delay, every
        // gain averaged already respects its need.
        first_ = (lookahead_ + 2) / 2;
        second_ = lookahead_ + 2 - first_;
        // The rings start full of unity, so the sums match their contents from the first frame and
        // the gain starts at exactly 1.
        first_ring_.assign(first_, kUnity);
        second_ring_.assign(second_, static_cast<uint64_t>(first_) * kUnity);
        first_sum_ = static_cast<uint64_t>(first_) * kUnity;
        unity_sum_ = static_cast<uint64_t>(second_) * first_sum_;
        second_sum_ = unity_sum_;
    }

    uint64_t process(float* io, size_t frames) {
        const float block_peak = softhost::detail::peak_of(io, 2 * frames);
        // Decided once per block, so the block cuts matter. second_sum_ equals unity_sum_ only
        // when every entry in both rings is unity, which is why resting frames can leave the rings
        // and their positions alone.
        const bool rest = least_.empty() && released_ == 1.0 && second_sum_ == unity_sum_ && block_peak <= ceiling_;
        const size_t ring = lookahead_ + 1;
        uint64_t limited = 0;
        for (size_t i = 0; i < frames; ++i) {
            float in_l = io[2 * i], in_r = io[2 * i + 1];
            // Written as a negated comparison so that NaN is caught along with the infinities.
            if (!rest && !(std::fabs(in_l) <= FLT_MAX)) in_l = 0.0f;
            if (!rest && !(std::fabs(in_r) <= FLT_MAX)) in_r = 0.0f;
            at_ = (at_ + 1) % ring;
            // The slot after the newest is the oldest. With a look-ahead of 2 the ring has 3
            // slots: frame 0 goes into slot 1 and is read back at frame 2.
            const size_t leaving = (at_ + 1) % ring;
            delay_[2 * at_] = in_l;
            delay_[2 * at_ + 1] = in_r;
            const float out_l = delay_[2 * leaving], out_r = delay_[2 * leaving + 1];
            if (rest) {
                io[2 * i] = out_l;
                io[2 * i + 1] = out_r;
                ++frame_;
                continue;
            }
            const float peak = std::max(std::fabs(in_l), std::fabs(in_r));
            if (peak > ceiling_) {
                // Older entries that are no stricter can never be the least again, so they go.
                // Needs then rise from front to back: 0.7 arriving after 0.5 and 0.8 leaves 0.5
                // and 0.7.
                const float need = ceiling_ / peak;
                while (!least_.empty() && least_.back().need >= need) least_.pop_back();
                least_.push_back({frame_, need});
            }
            // A need from frame n counts through frame n + window_ - 1. Entries have distinct
            // frames, so at most one expires per frame.
            if (!least_.empty() && least_.front().at + window_ <= frame_) least_.erase(least_.begin());
            ++frame_;
            const double hold = least_.empty() ? 1.0 : static_cast<double>(least_.front().need);
            // Aiming at 1.005 makes the release reach 1 in finite time; the cap then gives the
            // exact 1.0 that the rest test compares with.
            if (released_ < 1.0) released_ = std::min(1.0, released_ + (1.005 - released_) * release_);
            released_ = std::min(released_, hold);
            // The cast truncates, so the fixed-point gain is never above released_. Whole numbers
            // also keep the running sums free of rounding drift.
            const uint32_t fixed = released_ >= 1.0 ? kUnity : static_cast<uint32_t>(released_ * kUnity);
            // Adding before subtracting keeps the unsigned sum from wrapping.
            first_sum_ = first_sum_ + fixed - first_ring_[first_at_];
            first_ring_[first_at_] = fixed;
            first_at_ = (first_at_ + 1) % first_;
            second_sum_ = second_sum_ + first_sum_ - second_ring_[second_at_];
            second_ring_[second_at_] = first_sum_;
            second_at_ = (second_at_ + 1) % second_;
            if (second_sum_ == unity_sum_) {
                io[2 * i] = out_l;
                io[2 * i + 1] = out_r;
            } else {
                ++limited;
                const float gain = static_cast<float>(static_cast<double>(second_sum_) / static_cast<double>(unity_sum_));
                // The gain is rounded to float and may land slightly high, so the clamp has the
                // last word on the ceiling.
                io[2 * i] = std::clamp(out_l * gain, -ceiling_, ceiling_);
                io[2 * i + 1] = std::clamp(out_r * gain, -ceiling_, ceiling_);
            }
        }
        return limited;
    }

private:
    static constexpr uint32_t kUnity = 1u << 30;
    struct Need {
        uint64_t at;
        float need;
    };
    float ceiling_;
    size_t lookahead_, window_;
    double release_;
    std::vector<float> delay_;
    // Slot of the newest frame in delay_, which holds interleaved stereo.
    size_t at_ = 0;
    uint64_t frame_ = 0;
    std::vector<Need> least_;
    double released_ = 1.0;
    size_t first_, second_;
    std::vector<uint32_t> first_ring_;
    std::vector<uint64_t> second_ring_;
    size_t first_at_ = 0, second_at_ = 0;
    uint64_t first_sum_, second_sum_, unity_sum_;
};

// 64 sources of noise panned around a ring, each swelling and fading on its
// own slow cycle: the sum passes full scale most of the time, with quiet
// stretches between (the limiter comes to rest and starts again), and a few
// values that are no number or infinite.
std::vector<float> loud_ring(uint32_t rate, double seconds) {
    const size_t frames = static_cast<size_t>(seconds * rate);
    // The fixed seed gives the same mix on every run.
    std::mt19937 random(19);
    std::uniform_real_distribution<float> noise(-12000.0f, 12000.0f);
    std::vector<float> v(2 * frames, 0.0f);
    for (size_t s = 0; s < 64; ++s) {
        const double angle = 2.0 * M_PI * static_cast<double>(s) / 64.0;
        // Source 0 is wholly left, source 32 wholly right.
        const float left = static_cast<float>(0.5 + 0.5 * std::cos(angle)), right = 1.0f - left;
        const double cycle = 0.3 + 0.05 * static_cast<double>(s % 7);
        for (size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / rate;
            // The negative half of the sine becomes silence, so each source is mute for half of
            // its cycle of 0.3 to 0.6 s.
            const float swell = static_cast<float>(std::max(0.0, std::sin(2.0 * M_PI * t / cycle)));
            const float x = noise(random) * swell;
            v[2 * i] += x * left;
            v[2 * i + 1] += x * right;
        }
    }
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    // The stride is odd and the size even, so even k hits the left channel and odd k the right.
    for (size_t k = 0; k < 40; ++k) v[(k * 7919 * 37) % v.size()] = odd[k % 3];
    return v;
}

struct Case {
    uint32_t rate;
    float ceiling;
    std::vector<size_t> blocks;
};

class LimiterAgainstFrameByFrame : public ::testing::TestWithParam<Case> {};

TEST_P(LimiterAgainstFrameByFrame, EveryValueAndEveryCountAlike) {
    const Case& c = GetParam();
    std::vector<float> ours = loud_ring(c.rate, 2.0);
    std::vector<float> reference = ours;
    softhost::Limiter limiter;
    limiter.init(c.rate, c.ceiling);
    FrameByFrameLimiter plain(c.rate, c.ceiling);
    const size_t frames = ours.size() / 2;
    uint64_t limited = 0;
    for (size_t at = 0, k = 0; at < frames; ++k) {
        // Sizes repeat in turn and the last block takes what remains: 192000 frames cut by {65536,
        // 480} end with a block of 59968.
        const size_t n = std::min(c.blocks[k % c.blocks.size()], frames - at);
        const uint64_t counted = limiter.process(ours.data() + 2 * at, n);
        ASSERT_EQ(counted, plain.process(reference.data() + 2 * at, n)) << "block at frame " << at;
        limited += counted;
        at += n;
    }
    size_t differ = 0, first = ours.size();
    for (size_t i = 0; i < ours.size(); ++i) {
        // Bytes are compared because == would take -0 for 0.
        if (std::memcmp(&ours[i], &reference[i], sizeof(float)) != 0) {
            ++differ;
            first = std::min(first, i);
        }
    }
    EXPECT_EQ(differ, 0u) << "first at value " << first;
    // The mix is loud enough for the gain to work, and quiet enough between
    // swells for the limiter to rest.
    EXPECT_GT(limited, frames / 4);
    EXPECT_LT(limited, frames);
}

INSTANTIATE_TEST_SUITE_P(
    LoudRing, LimiterAgainstFrameByFrame,
    ::testing::Values(Case{44100, softhost::Limiter::kFullScale - 1.0f, {1024}},
                      Case{44100, softhost::Limiter::kFullScale, {1, 17, 88, 89, 90, 1023, 1024, 1025, 3000, 7}},
                      Case{48000, 20000.0f, {4096, 5000, 256}},
                      Case{8000, softhost::Limiter::kFullScale, {33, 1024, 2}},
                      Case{96000, softhost::Limiter::kFullScale - 1.0f, {65536, 480}}));

} // namespace
