// Two band-limited voices at one step and fraction mixed in one pass
// (Resampler::add_pair) against each resampled and added on its own, as the
// mixer does for a voice: the same bus to the bit, for every way a voice's
// right channel may follow its left one, at steps whose rounds of eight
// repeat their fractions and at steps whose do not, at steady gains and
// along ramps, on every instruction set; and the sixteen-lane loops
// (AVX-512) the bus of the fused eight-lane ones (AVX2 with FMA), to the bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

// How a voice's gains move through a call: constant, along a line, or
// along a ramp's cubic (from its 17th frame on, as the mixer's runs are).
enum class Gains { constant, line, cubic };

struct PairCase {
    Right a, b;
    double step;
    Gains a_gains = Gains::constant, b_gains = Gains::constant;
};

softhost::detail::GainRun gains_of(Gains how, float left, float right) {
    softhost::detail::GainRun g{{left, right}, {0.0f, 0.0f}, 0};
    if (how == Gains::line) {
        g.slope[0] = -left / 3000.0f;
        g.slope[1] = right / 5000.0f;
        g.first = 17;
    }
    if (how == Gains::cubic) {
        g.slope[0] = 0.01f;
        g.bend[0] = 3.0f * (0.8f - left) - 0.02f;
        g.twist[0] = 2.0f * (left - 0.8f) + 0.01f;
        g.bend[1] = 3.0f * (0.1f - right);
        g.twist[1] = 2.0f * (right - 0.1f);
        g.per_frame = 1.0f / 661.0f;
        g.first = 17;
    }
    return g;
}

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

// The paths this processor runs, the baseline first.
std::vector<softhost::detail::SimdPath> paths_here() {
    std::vector<softhost::detail::SimdPath> paths = {softhost::detail::SimdPath::baseline};
    if (softhost::detail::processor_has_avx2()) paths.push_back(softhost::detail::SimdPath::avx2);
    if (softhost::detail::processor_has_avx512()) paths.push_back(softhost::detail::SimdPath::avx512);
    return paths;
}

class BandLimitedPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(BandLimitedPair, AddsTheBytesOfEachVoiceAddedInTurn) {
    const PairCase c = GetParam();
    const uint64_t step = static_cast<uint64_t>(c.step * 4294967296.0);
    std::vector<std::vector<float>> buses;  // per path
    for (const softhost::detail::SimdPath path : paths_here()) {
        SCOPED_TRACE(softhost::detail::simd_path_name(path));
        Voice a1(c.a, 11), b1(c.b, 23), a2(c.a, 11), b2(c.b, 23);
        std::vector<float> apart, paired, resampled(2 * kCall), bus(2 * kCall);
        const softhost::detail::GainRun gains_a = gains_of(c.a_gains, 0.37f, 0.21f);
        const softhost::detail::GainRun gains_b = gains_of(c.b_gains, 0.093f, -0.11f);
        while (a1.feed(step) && b1.feed(step) && a2.feed(step) && b2.feed(step)) {
            // A bus with something on it already, as a mix has.
            for (size_t i = 0; i < bus.size(); ++i) bus[i] = static_cast<float>(i % 7) - 3.25f;
            for (auto [v, g] : {std::pair{&a1, &gains_a}, std::pair{&b1, &gains_b}}) {
                ASSERT_EQ(v->r.produce(resampled.data(), kCall, step, path), kCall);
                softhost::detail::add_voice(path, bus.data(), nullptr, resampled.data(), kCall, *g, 0.0f);
            }
            apart.insert(apart.end(), bus.begin(), bus.end());
            for (size_t i = 0; i < bus.size(); ++i) bus[i] = static_cast<float>(i % 7) - 3.25f;
            ASSERT_EQ(Resampler::add_pair(bus.data(), a2.r, gains_a, b2.r, gains_b, kCall, step, path), kCall);
            paired.insert(paired.end(), bus.begin(), bus.end());
        }
        ASSERT_GT(apart.size(), 8 * kCall);
        ASSERT_EQ(apart.size(), paired.size());
        size_t differ = 0;
        for (size_t i = 0; i < apart.size(); ++i) differ += std::memcmp(&apart[i], &paired[i], sizeof(float)) != 0 ? 1 : 0;
        EXPECT_EQ(differ, 0u) << "of " << apart.size();
        buses.push_back(paired);
    }
    if (!softhost::detail::processor_has_avx512()) {
        std::printf("  no AVX-512 here (this processor or this build): its sixteen-lane loops are not compared\n");
        return;
    }
    ASSERT_EQ(buses.size(), 3u);
    ASSERT_EQ(buses[1].size(), buses[2].size());
    EXPECT_EQ(std::memcmp(buses[1].data(), buses[2].data(), buses[1].size() * sizeof(float)), 0)
        << "sixteen lanes against the fused eight";
}

std::string case_name(const ::testing::TestParamInfo<PairCase>& info) {
    static const char* const names[] = {"Own", "Same", "Opposite", "Complement"};
    static const char* const gains[] = {"", "Line", "Ramp"};
    return std::string(names[static_cast<int>(info.param.a)]) + gains[static_cast<int>(info.param.a_gains)] +
           names[static_cast<int>(info.param.b)] + gains[static_cast<int>(info.param.b_gains)] + "Step" +
           std::to_string(static_cast<int>(info.param.step * 1e4));
}

INSTANTIATE_TEST_SUITE_P(
    Relations, BandLimitedPair,
    ::testing::Values(PairCase{Right::same, Right::complement, 0.4593424}, PairCase{Right::same, Right::complement, 0.5},
                      PairCase{Right::own, Right::complement, 0.4593424}, PairCase{Right::opposite, Right::own, 0.25},
                      PairCase{Right::own, Right::own, 0.77}, PairCase{Right::own, Right::own, 1.0},
                      PairCase{Right::complement, Right::same, 0.125},
                      PairCase{Right::same, Right::complement, 0.4593424, Gains::cubic, Gains::cubic},
                      PairCase{Right::own, Right::complement, 0.5, Gains::cubic, Gains::constant},
                      PairCase{Right::same, Right::own, 0.77, Gains::line, Gains::cubic}),
    case_name);

// The loop's rounds of eight outputs (which work a round's weights out
// first, or once for every round where the fractions repeat) against one
// output at a time (each product as the weight it needs is worked out):
// the same frames to the bit, one voice and two, at steps whose rounds
// repeat their fractions and at steps whose do not.
TEST(BandLimitedPair, RoundsOfEightGiveTheFramesOfOneAtATime) {
    for (const softhost::detail::SimdPath path : paths_here()) {
        for (const double step : {0.5, 0.25, 1.0, 0.4593424, 0.77}) {
            for (const Right how : {Right::own, Right::complement}) {
                SCOPED_TRACE(std::to_string(step) + (how == Right::own ? " stereo" : " complement") + " " +
                             softhost::detail::simd_path_name(path));
                const uint64_t fixed = static_cast<uint64_t>(step * 4294967296.0);
                // One voice through produce(), one output per call or kCall.
                auto one = [&](size_t per_call) {
                    Voice v(how, 31);
                    std::vector<float> out, part(2 * kCall);
                    while (out.size() < 8 * kCall) {
                        const size_t want = v.r.input_wanted(per_call, fixed);
                        if (v.fed + want > kInput) break;
                        std::memcpy(v.r.input_left(), v.left.data() + v.fed, want * sizeof(float));
                        std::memcpy(v.r.input_right(), v.right.data() + v.fed, want * sizeof(float));
                        v.r.commit(want);
                        v.fed += want;
                        const size_t made = v.r.produce(part.data(), per_call, fixed, path);
                        if (made == 0) break;
                        out.insert(out.end(), part.begin(), part.begin() + static_cast<long>(2 * made));
                    }
                    return out;
                };
                const std::vector<float> single = one(1), rounds = one(kCall);
                ASSERT_GE(single.size(), 8 * kCall);
                ASSERT_GE(rounds.size(), 8 * kCall);
                // From the second call on: over the first, the one call of
                // kCall frames reads both channels where the calls of one
                // frame take up the complement as soon as it holds (within
                // 1e-7 of a step, not to the bit).
                EXPECT_EQ(std::memcmp(single.data() + 2 * kCall, rounds.data() + 2 * kCall, 6 * kCall * sizeof(float)), 0);
                // Two voices in one pass, one output per call, against kCall.
                auto pair = [&](size_t per_call) {
                    Voice a(Right::same, 41), b(how, 43);
                    const softhost::detail::GainRun g{{0.5f, 0.25f}, {0.0f, 0.0f}, 0};
                    std::vector<float> out, bus(2 * kCall);
                    while (out.size() < 8 * kCall) {
                        bool fed = true;
                        for (Voice* v : {&a, &b}) {
                            const size_t want = v->r.input_wanted(per_call, fixed);
                            if (v->fed + want > kInput) fed = false;
                            if (!fed) break;
                            std::memcpy(v->r.input_left(), v->left.data() + v->fed, want * sizeof(float));
                            std::memcpy(v->r.input_right(), v->right.data() + v->fed, want * sizeof(float));
                            v->r.commit(want);
                            v->fed += want;
                        }
                        if (!fed) break;
                        std::fill(bus.begin(), bus.end(), 0.0f);
                        const size_t made = Resampler::add_pair(bus.data(), a.r, g, b.r, g, per_call, fixed, path);
                        if (made == 0) break;
                        out.insert(out.end(), bus.begin(), bus.begin() + static_cast<long>(2 * made));
                    }
                    return out;
                };
                const std::vector<float> pair_single = pair(1), pair_rounds = pair(kCall);
                ASSERT_GE(pair_single.size(), 8 * kCall);
                ASSERT_GE(pair_rounds.size(), 8 * kCall);
                EXPECT_EQ(std::memcmp(pair_single.data() + 2 * kCall, pair_rounds.data() + 2 * kCall, 6 * kCall * sizeof(float)),
                          0);
            }
        }
    }
}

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
        const softhost::detail::GainRun g{{1.0f, 1.0f}, {0.0f, 0.0f}, 0};
        EXPECT_EQ(Resampler::add_pair(bus.data(), a.r, g, b.r, g, kCall, step), 0u);
        EXPECT_EQ(a.r.read(), read_a);
        EXPECT_EQ(b.r.read(), read_b);
        EXPECT_EQ(a.r.frac(), frac_a);
        for (const float x : bus) ASSERT_EQ(x, 1.5f);
    }
}

} // namespace
