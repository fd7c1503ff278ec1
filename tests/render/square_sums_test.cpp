// The sums behind the report's levels: the quick way and the frame-by-frame
// way against sums worked out here, on the extremes of 16 bits, on random
// audio and on every length and start around the quick way's rounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "square_sums.h"

namespace {

struct Sums {
    int64_t v[4] = {};
    friend bool operator==(const Sums&, const Sums&) = default;
};

Sums expected(const int16_t* stereo, size_t frames) {
    Sums s;
    for (size_t i = 0; i < frames; ++i) {
        const int64_t l = stereo[2 * i], r = stereo[2 * i + 1];
        s.v[0] += l * l;
        s.v[1] += r * r;
        s.v[2] += (l + r) * (l + r);
        s.v[3] += (l - r) * (l - r);
    }
    return s;
}

void expect_both_ways(const std::vector<int16_t>& stereo, size_t first, size_t frames, const char* what) {
    Sums want = expected(stereo.data() + 2 * first, frames);
    // Onto what is there already: the functions add.
    Sums quick, portable;
    quick.v[2] = portable.v[2] = 5;
    want.v[2] += 5;
    render::add_square_sums(stereo.data() + 2 * first, frames, quick.v);
    render::add_square_sums_portable(stereo.data() + 2 * first, frames, portable.v);
    EXPECT_EQ(quick, want) << what << ", frames " << first << " + " << frames;
    EXPECT_EQ(portable, want) << what << ", frames " << first << " + " << frames;
}

std::vector<int16_t> filled(size_t frames, int16_t left, int16_t right) {
    std::vector<int16_t> v(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        v[2 * i] = left;
        v[2 * i + 1] = right;
    }
    return v;
}

TEST(SquareSums, AddUpTheExtremesExactly) {
    struct Case {
        const char* what;
        int16_t left, right;
    };
    const Case cases[] = {{"both at -32768", -32768, -32768}, {"both at +32767", 32767, 32767},
                          {"opposite extremes", -32768, 32767}, {"opposite extremes swapped", 32767, -32768},
                          {"silence", 0, 0},                    {"left alone", -32768, 0}};
    for (const Case& c : cases) expect_both_ways(filled(4099, c.left, c.right), 0, 4099, c.what);
}

TEST(SquareSums, AddUpRandomAudioAtEveryLengthAndStart) {
    std::mt19937 random(7);
    std::vector<int16_t> stereo(2 * 300);
    for (int16_t& s : stereo) s = static_cast<int16_t>(random());
    for (size_t first = 0; first < 5; ++first) {
        for (size_t frames = 0; first + frames <= 100; ++frames) expect_both_ways(stereo, first, frames, "random");
    }
    expect_both_ways(stereo, 3, 297, "random, long");
}

TEST(SquareSums, StayExactOverLongStretchesAtTheLoudest) {
    // Six minutes at 48 kHz of the largest squares and products there are.
    const size_t frames = (size_t{1} << 24) + 37;
    const std::vector<int16_t> stereo = filled(frames, -32768, -32768);
    expect_both_ways(stereo, 0, frames, "at -32768");
}

} // namespace
