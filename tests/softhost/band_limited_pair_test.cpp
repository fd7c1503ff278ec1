// Two band-limited voices at one step and fraction mixed in one pass
// (Resampler::add_pair) against each resampled and added on its own, as the
// mixer does for a voice: the same bus to the bit, for every way a voice's
// right channel may follow its left one, at steps whose rounds of eight
// repeat their fractions and at steps whose do not, on every instruction
// set.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mix_kernels.h"
#include "resampler.h"
#include "simd.h"

namespace {

using softhost::Resampler;

// How a voice's right channel comes from its left one.
enum class Right { own, same, opposite, complement };

struct PairCase {
    Right a, b;
    double step;
};

constexpr size_t kInput = 6000;
constexpr size_t kCall = 509;  // not a whole number of rounds of eight

std::vector<float> noise(uint64_t seed) {
    std::vector<float> v(kInput);
    for (float& x : v) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        x = static_cast<float>(static_cast<int32_t>(seed >> 48) - 32768);
    }
    return v;
}

struct Voice {
    Resampler r;
    std::vector<float> left, right;
    size_t fed = 0;

    Voice(Right how, uint64_t seed) : left(noise(seed)), right(noise(seed * 3 + 1)) {
        r.reset(softhost::Resampling::sinc);
        for (size_t i = 0; i < kInput; ++i) {
            if (how == Right::same) right[i] = left[i];
            if (how == Right::opposite) right[i] = -left[i];
            if (how == Right::complement) right[i] = -left[i] - 1.0f;
        }
    }
    // What the next kCall frames want; false where the input ran out.
    bool feed(uint64_t step) {
        const size_t want = r.input_wanted(kCall, step);
        if (fed + want > kInput) return false;
        std::memcpy(r.input_left(), left.data() + fed, want * sizeof(float));
        std::memcpy(r.input_right(), right.data() + fed, want * sizeof(float));
        r.commit(want);
        fed += want;
        return true;
    }
};

class BandLimitedPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(BandLimitedPair, AddsTheBytesOfEachVoiceAddedInTurn) {
    const PairCase c = GetParam();
    const uint64_t step = static_cast<uint64_t>(c.step * 4294967296.0);
    const float ga[2] = {0.37f, 0.21f}, gb[2] = {0.093f, -0.11f};
    std::vector<softhost::detail::SimdPath> paths = {softhost::detail::SimdPath::baseline};
    if (softhost::detail::processor_has_avx2()) paths.push_back(softhost::detail::SimdPath::avx2);
    for (const softhost::detail::SimdPath path : paths) {
        SCOPED_TRACE(path == softhost::detail::SimdPath::avx2 ? "avx2" : "baseline");
        Voice a1(c.a, 11), b1(c.b, 23), a2(c.a, 11), b2(c.b, 23);
        std::vector<float> apart, paired, resampled(2 * kCall), bus(2 * kCall);
        const softhost::detail::GainRun gains_a{{ga[0], ga[1]}, {0.0f, 0.0f}, 0};
        const softhost::detail::GainRun gains_b{{gb[0], gb[1]}, {0.0f, 0.0f}, 0};
        while (a1.feed(step) && b1.feed(step) && a2.feed(step) && b2.feed(step)) {
            // A bus with something on it already, as a mix has.
            for (size_t i = 0; i < bus.size(); ++i) bus[i] = static_cast<float>(i % 7) - 3.25f;
            for (auto [v, g] : {std::pair{&a1, &gains_a}, std::pair{&b1, &gains_b}}) {
                ASSERT_EQ(v->r.produce(resampled.data(), kCall, step, path), kCall);
                softhost::detail::add_voice(path, bus.data(), nullptr, resampled.data(), kCall, *g, 0.0f);
            }
            apart.insert(apart.end(), bus.begin(), bus.end());
            for (size_t i = 0; i < bus.size(); ++i) bus[i] = static_cast<float>(i % 7) - 3.25f;
            ASSERT_EQ(Resampler::add_pair(bus.data(), a2.r, ga, b2.r, gb, kCall, step, path), kCall);
            paired.insert(paired.end(), bus.begin(), bus.end());
        }
        ASSERT_GT(apart.size(), 8 * kCall);
        ASSERT_EQ(apart.size(), paired.size());
        size_t differ = 0;
        for (size_t i = 0; i < apart.size(); ++i) differ += std::memcmp(&apart[i], &paired[i], sizeof(float)) != 0 ? 1 : 0;
        EXPECT_EQ(differ, 0u) << "of " << apart.size();
    }
}

std::string case_name(const ::testing::TestParamInfo<PairCase>& info) {
    static const char* const names[] = {"Own", "Same", "Opposite", "Complement"};
    return std::string(names[static_cast<int>(info.param.a)]) + names[static_cast<int>(info.param.b)] + "Step" +
           std::to_string(static_cast<int>(info.param.step * 1e4));
}

INSTANTIATE_TEST_SUITE_P(
    Relations, BandLimitedPair,
    ::testing::Values(PairCase{Right::same, Right::complement, 0.4593424}, PairCase{Right::same, Right::complement, 0.5},
                      PairCase{Right::own, Right::complement, 0.4593424}, PairCase{Right::opposite, Right::own, 0.25},
                      PairCase{Right::own, Right::own, 0.77}, PairCase{Right::own, Right::own, 1.0},
                      PairCase{Right::complement, Right::same, 0.125}),
    case_name);

// Where one pass cannot stand for the two (a step above 1, whose wider
// kernels go voice by voice; fractions apart; the linear law), add_pair
// mixes nothing and moves neither voice.
TEST(BandLimitedPair, LeavesWhatItCannotMixInOnePassAlone) {
    struct Case {
        const char* name;
        double step_a;  // the step of the call, and where a's position is moved to first
        double skew;    // of a frame, a's position moved on first
        softhost::Resampling law;
    };
    for (const Case c : {Case{"a step above 1", 1.37, 0.0, softhost::Resampling::sinc},
                         Case{"fractions apart", 0.5, 0.25, softhost::Resampling::sinc},
                         Case{"the linear law", 0.5, 0.0, softhost::Resampling::linear}}) {
        SCOPED_TRACE(c.name);
        const uint64_t step = static_cast<uint64_t>(c.step_a * 4294967296.0);
        Voice a(Right::same, 5), b(Right::complement, 6);
        a.r.reset(c.law);
        b.r.reset(c.law);
        ASSERT_TRUE(a.feed(step) && b.feed(step));
        if (c.skew > 0) a.r.advance(1, static_cast<uint64_t>(c.skew * 4294967296.0));
        const size_t read_a = a.r.read(), read_b = b.r.read();
        const uint32_t frac_a = a.r.frac();
        std::vector<float> bus(2 * kCall, 1.5f);
        const float g[2] = {1.0f, 1.0f};
        EXPECT_EQ(Resampler::add_pair(bus.data(), a.r, g, b.r, g, kCall, step), 0u);
        EXPECT_EQ(a.r.read(), read_a);
        EXPECT_EQ(b.r.read(), read_b);
        EXPECT_EQ(a.r.frac(), frac_a);
        for (const float x : bus) ASSERT_EQ(x, 1.5f);
    }
}

} // namespace
