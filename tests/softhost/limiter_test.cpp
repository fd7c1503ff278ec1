// The limiter's resting path (block moves while nothing in reach needs a
// gain) against its frame-by-frame loop: how the mix is cut into blocks
// must not change a single output value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "limiter.h"

namespace {

constexpr uint32_t kRate = 44100;

// Quiet noise with loud bursts here and there, interleaved stereo.
std::vector<float> quiet_with_bursts(size_t frames) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-20000.0f, 20000.0f);
    std::vector<float> v(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        const bool burst = i % 30000 >= 20000 && i % 30000 < 20100;
        const float scale = burst ? 3.0f : 1.0f;
        v[2 * i] = noise(random) * scale;
        v[2 * i + 1] = noise(random) * scale;
    }
    return v;
}

std::vector<float> limited_in_blocks(std::vector<float> v, const std::vector<size_t>& sizes) {
    softhost::Limiter limiter;
    limiter.init(kRate);
    const size_t frames = v.size() / 2;
    for (size_t at = 0, k = 0; at < frames; ++k) {
        const size_t n = std::min(sizes[k % sizes.size()], frames - at);
        limiter.process(v.data() + 2 * at, n);
        at += n;
    }
    return v;
}

TEST(LimiterBlocks, HowTheMixIsCutChangesNoOutputValue) {
    const std::vector<float> in = quiet_with_bursts(3 * kRate);
    // One block: a burst lies in it, so every frame goes through the loop.
    const std::vector<float> whole = limited_in_blocks(in, {in.size()});
    // Blocks shorter than, as long as and longer than the look-ahead; most
    // of them quiet, so they take the resting path.
    const std::vector<float> cut = limited_in_blocks(in, {1, 3, 44, 45, 46, 100, 1024, 7, 4096});
    ASSERT_EQ(whole.size(), cut.size());
    size_t differ = 0;
    for (size_t i = 0; i < whole.size(); ++i) differ += std::memcmp(&whole[i], &cut[i], sizeof(float)) != 0;
    EXPECT_EQ(differ, 0u);
}

TEST(LimiterBlocks, AtRestTheOutputIsTheInputLateByTheLookAhead) {
    const std::vector<float> in = quiet_with_bursts(kRate / 3);  // before the first burst: quiet throughout
    softhost::Limiter probe;
    probe.init(kRate);
    const size_t late = probe.lookahead();
    const std::vector<float> out = limited_in_blocks(in, {1, 45, 2, 300, 44, 46});
    for (size_t i = 0; i < in.size() / 2; ++i) {
        for (size_t c = 0; c < 2; ++c) {
            const float expected = i < late ? 0.0f : in[2 * (i - late) + c];
            ASSERT_EQ(out[2 * i + c], expected) << "frame " << i;
        }
    }
}

} // namespace
