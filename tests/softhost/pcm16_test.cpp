// The conversion to 16-bit samples, the host's output and the renderer's:
// each value as the table says, whether it falls in the eight-wide loop or
// in the tail, on every instruction set the processor has.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "mix_kernels.h"
#include "simd.h"
#include "softhost/softhost.h"

namespace {

struct Case {
    float in;
    int16_t nearest, toward_zero;
    bool clamped_nearest, clamped_toward_zero;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();

const Case kCases[] = {
    {0.5f, 0, 0, false, false},
    {1.5f, 2, 1, false, false},
    {2.5f, 2, 2, false, false},
    {-0.5f, 0, 0, false, false},
    {-1.5f, -2, -1, false, false},
    {-7.75f, -8, -7, false, false},
    {0.49999997f, 0, 0, false, false},
    {32766.5f, 32766, 32766, false, false},
    {32767.4f, 32767, 32767, false, false},
    {32767.5f, 32767, 32767, true, false},     // rounds to 32768: beyond
    {32767.9f, 32767, 32767, true, false},
    {32768.0f, 32767, 32767, true, true},
    {-32768.4f, -32768, -32768, false, false},
    {-32768.5f, -32768, -32768, false, false},  // halves to even: -32768
    {-32768.6f, -32768, -32768, true, false},
    {-32769.0f, -32768, -32768, true, true},
    {8388609.0f, 32767, 32767, true, true},
    {1.0e30f, 32767, 32767, true, true},
    {-1.0e30f, -32768, -32768, true, true},
    {std::numeric_limits<float>::infinity(), 32767, 32767, true, true},
    {kNaN, 0, 0, true, true},  // counted by the public function only
};

std::vector<softhost::detail::SimdPath> paths() {
    std::vector<softhost::detail::SimdPath> p{softhost::detail::SimdPath::baseline};
#if SOFTHOST_HAS_AVX2_PATH
    if (softhost::detail::processor_has_avx2()) p.push_back(softhost::detail::SimdPath::avx2);
#endif
    return p;
}

TEST(Pcm16, EveryValueRoundsAndClampsAsTheTableSaysInTheLoopAndInItsTail) {
    // Each case at every offset of a run of 19 (two rounds of eight and a
    // tail of three), surrounded by zeros.
    constexpr size_t kRun = 19;
    for (const auto path : paths()) {
        for (const bool toward_zero : {false, true}) {
            for (const Case& c : kCases) {
                for (size_t at = 0; at < kRun; ++at) {
                    SCOPED_TRACE(testing::Message() << "value " << c.in << " at " << at << (toward_zero ? ", toward zero" : "")
                                                    << (path == softhost::detail::SimdPath::avx2 ? ", avx2" : ", baseline"));
                    std::vector<float> in(kRun, 0.0f);
                    in[at] = c.in;
                    std::vector<int16_t> out(kRun, 1);
                    uint64_t nans = 0;
                    const uint64_t clipped = softhost::detail::to_pcm16(path, in.data(), out.data(), kRun, toward_zero, &nans);
                    const bool nan = std::isnan(c.in);
                    EXPECT_EQ(out[at], toward_zero ? c.toward_zero : c.nearest);
                    EXPECT_EQ(clipped + nans, (toward_zero ? c.clamped_toward_zero : c.clamped_nearest) ? 1u : 0u);
                    EXPECT_EQ(nans, nan ? 1u : 0u);
                    for (size_t i = 0; i < kRun; ++i)
                        if (i != at) {
                            EXPECT_EQ(out[i], 0) << "at " << i;
                        }
                }
            }
        }
    }
}

// The public function: the same values and counts, NaN counted as clamped.
TEST(Pcm16, ThePublicFunctionCountsWhatItClampedAndEveryNaN) {
    std::vector<float> in;
    for (const Case& c : kCases) in.push_back(c.in);
    for (const auto rounding : {softhost::Rounding::nearest_even, softhost::Rounding::toward_zero}) {
        const bool toward_zero = rounding == softhost::Rounding::toward_zero;
        std::vector<int16_t> out(in.size(), 1);
        size_t expected = 0;
        for (const Case& c : kCases) expected += (toward_zero ? c.clamped_toward_zero : c.clamped_nearest) ? 1 : 0;
        EXPECT_EQ(softhost::to_pcm16(in.data(), in.size(), out.data(), rounding), expected);
        for (size_t i = 0; i < in.size(); ++i)
            EXPECT_EQ(out[i], toward_zero ? kCases[i].toward_zero : kCases[i].nearest) << kCases[i].in;
    }
    EXPECT_EQ(softhost::to_pcm16(nullptr, 4, nullptr), 0u);
}

} // namespace
