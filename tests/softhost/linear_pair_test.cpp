// Two voices mixed in one linear pass: the bus gets exactly what two
// passes of their own would add, whatever their gains do (constant, along a
// ramp's cubic, one of each, ramps at different points), however their
// right channels follow the left ones, on every instruction set.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "mix_kernels.h"
#include "simd.h"

namespace {

using softhost::detail::GainRun;
using softhost::detail::LinearVoice;
using softhost::detail::SimdPath;

constexpr size_t kCapacity = 1024;

std::vector<SimdPath> paths() {
    std::vector<SimdPath> p{SimdPath::baseline};
    if (softhost::detail::processor_has_avx2()) p.push_back(SimdPath::avx2);
    if (softhost::detail::processor_has_avx512()) p.push_back(SimdPath::avx512);
    return p;
}

// Planar 16-bit-scaled input whose right channel is `mirror` of the left
// (0: a channel of its own), from a seed (xorshift).
struct Input {
    std::vector<float> left, right;
    Input(uint32_t seed, unsigned mirror) : left(kCapacity), right(kCapacity) {
        for (size_t i = 0; i < kCapacity; ++i) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            const float l = static_cast<float>(static_cast<int32_t>(seed % 65536u) - 32768);
            const float r = static_cast<float>(static_cast<int32_t>((seed >> 8) % 65536u) - 32768);
            left[i] = l;
            right[i] = mirror == softhost::detail::kSame       ? l
                       : mirror == softhost::detail::kOpposite ? -l
                       : mirror == softhost::detail::kComplement ? -l - 1.0f
                                                                 : r;
        }
    }
};

// A ramp from `from` to `to` over `length` frames, `done` of them mixed
// already, leaving with slope `lead` (as the mixer's gain ramps run).
GainRun ramp(const float from[2], const float to[2], float lead, uint32_t done, uint32_t length) {
    GainRun g{{from[0], from[1]}, {lead, lead}, done + 1};
    for (int c = 0; c < 2; ++c) {
        g.bend[c] = 3.0f * (to[c] - from[c]) - 2.0f * lead;
        g.twist[c] = 2.0f * (from[c] - to[c]) + lead;
    }
    g.per_frame = 1.0f / static_cast<float>(length);
    return g;
}

GainRun steady(float l, float r) { return GainRun{{l, r}, {0.0f, 0.0f}, 0}; }

struct PairCase {
    const char* name;
    unsigned mirror_a, mirror_b;
    bool ramp_a, ramp_b;
    uint64_t step;  // 32.32
    uint32_t frac;
    size_t frames;
    size_t read = 5;  // where the voices' input begins in their buffers
};

class LinearPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(LinearPair, OnePassAddsTheBytesOfTwo) {
    const PairCase c = GetParam();
    const Input a(0x1234567u, c.mirror_a), b(0x7654321u, c.mirror_b);
    const float from_a[2] = {0.2f, 0.9f}, to_a[2] = {0.7f, 0.1f};
    const float from_b[2] = {0.0f, 0.5f}, to_b[2] = {0.6f, 0.0f};
    const GainRun ga = c.ramp_a ? ramp(from_a, to_a, 0.0f, 17, 662) : steady(0.43f, 0.61f);
    const GainRun gb = c.ramp_b ? ramp(from_b, to_b, -0.3f, 300, 662) : steady(0.27f, 0.0f);
    const size_t read = c.read;
    const LinearVoice va{a.left.data(), a.right.data(), kCapacity, read, c.mirror_a, {0.0f, 0.0f}};
    const LinearVoice vb{b.left.data(), b.right.data(), kCapacity, read, c.mirror_b, {0.0f, 0.0f}};
    for (SimdPath path : paths()) {
        std::vector<float> once(2 * c.frames + 2), twice(2 * c.frames + 2);
        for (size_t i = 0; i < once.size(); ++i) once[i] = twice[i] = static_cast<float>(i % 7) * 3.5f;
        const size_t mixed = softhost::detail::add_linear_pair(path, once.data(), va, ga, vb, gb, c.frac, c.step, c.frames);
        const size_t first = softhost::detail::add_linear(path, twice.data(), nullptr, a.left.data(), a.right.data(),
                                                          kCapacity, read, c.frac, c.step, c.frames, ga, 0.0f, c.mirror_a);
        const size_t second = softhost::detail::add_linear(path, twice.data(), nullptr, b.left.data(), b.right.data(),
                                                           kCapacity, read, c.frac, c.step, c.frames, gb, 0.0f, c.mirror_b);
        ASSERT_EQ(mixed, first);
        ASSERT_EQ(mixed, second);
        EXPECT_GT(mixed, 0u);
        EXPECT_EQ(0, std::memcmp(once.data(), twice.data(), once.size() * sizeof(float)))
            << softhost::detail::simd_path_name(path);
        // Something was added, and nothing past the frames mixed.
        EXPECT_NE(once[0], static_cast<float>(0 % 7) * 3.5f);
        EXPECT_EQ(once[2 * mixed], static_cast<float>((2 * mixed) % 7) * 3.5f);
    }
}

using softhost::detail::kComplement;
using softhost::detail::kOpposite;
using softhost::detail::kSame;
constexpr uint64_t kHalf = 1ull << 31;
constexpr uint64_t kOne = 1ull << 32;

INSTANTIATE_TEST_SUITE_P(
    Cases, LinearPair,
    ::testing::Values(PairCase{"both_ramp_same_complement", kSame, kComplement, true, true, kHalf, 0, 512},
                      PairCase{"front_ramps_only", kSame, kComplement, true, false, kHalf, kHalf, 509},
                      PairCase{"rear_ramps_only", kSame, kComplement, false, true, kHalf, 0, 301},
                      PairCase{"both_steady", kSame, kComplement, false, false, kHalf, 0, 512},
                      PairCase{"own_right_channels", 0, 0, true, true, 0x9d89d89dull, 0x40000000u, 497},
                      PairCase{"opposite_and_own", kOpposite, 0, true, false, kOne, 0, 7},
                      PairCase{"faster_than_the_output", kSame, kOpposite, true, true, 3 * kHalf, 0x12345678u, 200},
                      PairCase{"both_the_same_mirror", kSame, kSame, true, true, kHalf, 0, 64},
                      // Up to the buffers' last frames: the widest rounds would
                      // load past them, so narrower ones finish.
                      PairCase{"to_the_buffers_end", 0, kComplement, true, false, kHalf, 0, 512, 764}),
    [](const ::testing::TestParamInfo<PairCase>& i) { return std::string(i.param.name); });

// A straight-line run (the mixer makes none for a pair, but the call takes
// any) is mixed as two passes would mix it.
TEST(LinearPair, AStraightLineRunGivesTheBytesOfTwoPasses) {
    const Input a(0xabcdefu, kSame), b(0x13579bu, 0);
    const GainRun ga{{0.1f, 0.2f}, {0.001f, -0.0002f}, 3};
    const GainRun gb = steady(0.5f, 0.25f);
    const LinearVoice va{a.left.data(), a.right.data(), kCapacity, 0, kSame, {0.0f, 0.0f}};
    const LinearVoice vb{b.left.data(), b.right.data(), kCapacity, 0, 0, {0.0f, 0.0f}};
    for (SimdPath path : paths()) {
        std::vector<float> once(2 * 300), twice(2 * 300);
        ASSERT_EQ(softhost::detail::add_linear_pair(path, once.data(), va, ga, vb, gb, 0, kHalf, 300), 300u);
        softhost::detail::add_linear(path, twice.data(), nullptr, a.left.data(), a.right.data(), kCapacity, 0, 0, kHalf,
                                     300, ga, 0.0f, kSame);
        softhost::detail::add_linear(path, twice.data(), nullptr, b.left.data(), b.right.data(), kCapacity, 0, 0, kHalf,
                                     300, gb, 0.0f, 0);
        EXPECT_EQ(0, std::memcmp(once.data(), twice.data(), once.size() * sizeof(float)));
    }
}

} // namespace
