// The reverb bus on its own (its source is compiled into this test): the
// tail ends in exact zeros, never in subnormal numbers, and a send that
// carries only silence lets the bus go idle.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "reverb.h"

namespace {

std::vector<float> noise_block(size_t frames, uint32_t& state) {
    std::vector<float> block(2 * frames);
    for (float& s : block) {
        state = state * 1664525u + 1013904223u;
        s = static_cast<float>(static_cast<int32_t>(state >> 16) - 32768) * 0.3f;
    }
    return block;
}

TEST(ReverbTail, EndsInZerosWithoutSubnormalsAndASilentSendLetsItGoIdle) {
    constexpr size_t kBlock = 1024;
    constexpr size_t kFiveSeconds = 5 * 44100 / kBlock;
    softhost::Reverb reverb;
    reverb.init(44100);
    reverb.configure(0.0f, softhost::Reverb::kMinDecay);  // the fastest fall: 600 dB per second
    uint32_t state = 1;
    std::vector<float> wet(2 * kBlock);
    reverb.process(noise_block(kBlock, state).data(), wet.data(), kBlock);

    // The left send goes on, the right one falls silent (a voice panned hard
    // left): the bus stays busy while the right tail falls through the whole
    // float range, some 1500 dB, and must end in zeros, not subnormals.
    size_t subnormal = 0;
    for (size_t block = 0; block < kFiveSeconds; ++block) {
        std::vector<float> send = noise_block(kBlock, state);
        for (size_t i = 0; i < kBlock; ++i) send[2 * i + 1] = 0.0f;
        reverb.process(send.data(), wet.data(), kBlock);
        for (float w : wet) subnormal += std::fpclassify(w) == FP_SUBNORMAL ? 1 : 0;
    }
    EXPECT_EQ(subnormal, 0u);
    ASSERT_FALSE(reverb.idle());

    // A send of silence (a voice at volume 0 still sends) lets the bus go
    // idle after its tail, and an idle bus is exactly silent.
    const std::vector<float> silence(2 * kBlock, 0.0f);
    bool went_idle = false;
    for (size_t block = 0; block < kFiveSeconds; ++block) {
        reverb.process(silence.data(), wet.data(), kBlock);
        for (float w : wet) subnormal += std::fpclassify(w) == FP_SUBNORMAL ? 1 : 0;
        if (reverb.idle()) {
            went_idle = true;
            for (float w : wet) ASSERT_EQ(w, 0.0f);
        }
    }
    EXPECT_EQ(subnormal, 0u);
    EXPECT_TRUE(went_idle);
}

} // namespace
