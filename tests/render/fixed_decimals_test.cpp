// Fixed decimals against the C library's printf: the same characters for
// every kind of value, halves and their neighbours, signs, widths and the
// values too large or not finite for the quick way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixed_decimals.h"

namespace {

std::string printf_text(double v, const render::FixedFormat& f) {
    const std::string conversion = std::string("%") + (f.plus ? "+" : "") + std::to_string(f.width) + "." +
                                   std::to_string(f.places) + "f";
    char buf[512];
    std::snprintf(buf, sizeof buf, conversion.c_str(), v);
    return buf;
}

// Every format the report uses, and the other places.
const render::FixedFormat FORMATS[] = {{0, 0, false}, {1, 0, false}, {2, 0, false}, {3, 0, false}, {0, 0, true},
                                       {1, 6, false}, {1, 6, true},  {0, 5, true},  {3, 9, true}};

void expect_as_printf(double v) {
    for (const render::FixedFormat& f : FORMATS) {
        ASSERT_EQ(render::fixed(v, f), printf_text(v, f))
            << "value " << std::hexfloat << v << ", places " << f.places << ", width " << f.width << ", plus " << f.plus;
    }
}

TEST(FixedDecimals, WritesWhatPrintfWrites) {
    const double inf = std::numeric_limits<double>::infinity();
    const double cases[] = {0.0,     -0.0,   0.5,     1.5,    2.5,    -2.5,  0.25,   0.125,  0.375,   0.0625, 1.05,
                            -12.05,  0.05,   0.005,   0.0005, 0.4999, -0.49, 9.95,   99.5,   999.95,  -0.04,  180.0,
                            -180.0,  1e-300, -1e-320, 1e15,   4.5e15, 1e16,  1e22,   -1e300, 1.7e308, inf,    -inf,
                            std::nan(""), -std::nan(""), 4503599627370495.5, 4503599627370496.0, 450359962737049.55};
    for (const double v : cases) expect_as_printf(v);
}

// Halves at every number of places and the doubles beside them, where a
// rounding error would show first.
TEST(FixedDecimals, RoundsHalvesAndTheirNeighboursAsPrintf) {
    for (int places = 0; places <= 3; ++places) {
        const double scale = std::pow(10.0, places);
        for (int64_t k = -2000; k <= 2000; ++k) {
            const double half = (static_cast<double>(k) + 0.5) / scale;
            for (const double v : {half, std::nextafter(half, 0.0), std::nextafter(half, 1e300),
                                   std::nextafter(half, -1e300), static_cast<double>(k) / 8.0}) {
                expect_as_printf(v);
            }
        }
    }
}

TEST(FixedDecimals, WritesRandomValuesOfEverySizeAsPrintf) {
    std::mt19937_64 random(20270103);
    for (int i = 0; i < 50000; ++i) {
        // Any bit pattern: every exponent, NaNs and infinities among them.
        const uint64_t bits = random();
        double any;
        std::memcpy(&any, &bits, sizeof any);
        expect_as_printf(any);
        // And the sizes a report shows: levels, distances, angles, seconds.
        const double exponent = std::uniform_real_distribution<double>(-4.0, 6.0)(random);
        const double v = std::pow(10.0, exponent) * (random() % 2 ? 1.0 : -1.0);
        expect_as_printf(v);
    }
}

TEST(FixedDecimals, AppendsToWhatIsThere) {
    std::string s = "at ";
    render::append_fixed(s, 12.345, {2, 7, true});
    EXPECT_EQ(s, "at  +12.35"); // 12.345 lies a little above the half
}

} // namespace
