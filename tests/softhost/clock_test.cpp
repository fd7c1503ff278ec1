// The clock arithmetic at counts no test could render: timers keep their
// order and distance where the virtual clock's units wrap, and the output's
// pacing stays exact after days of frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "clock.h"

namespace {

using namespace softhost::detail;

TEST(ClockArithmetic, ATimerAnHourAheadStaysAheadWhereTheUnitsWrap) {
    constexpr uint64_t rate = 192000;
    constexpr uint64_t hour = 3600ull * 1'000'000'000ull * rate;  // one hour in units of 1e-9 frame
    // Frame counts before, at and well after the wrap of frames x 1e9.
    for (uint64_t frame : {0ull, 18'446'744'073ull - 3600 * rate, 18'446'744'073ull, 100'000'000'000ull}) {
        SCOPED_TRACE(frame);
        const uint64_t now = frame * 1'000'000'000ull;  // what now_units answers, modulo 2^64
        const uint64_t due = now + hour;
        EXPECT_FALSE(is_due(due, now));
        EXPECT_TRUE(is_due(due, due));
        EXPECT_TRUE(is_due(now, due));
        EXPECT_TRUE(is_before(now, due));
        EXPECT_FALSE(is_before(due, now));
        EXPECT_EQ(frames_until(due, now), 3600 * rate);
        EXPECT_EQ(frames_until(now + 1, now), 1u);
        EXPECT_EQ(frames_until(now, due), 1u);
    }
}

TEST(ClockArithmetic, OutputPacingStaysExactAfterDaysOfFrames) {
    // 30 days and half a second at 192 kHz, well past 1.8e10 frames.
    const uint64_t frames = 30ull * 86400 * 192000 + 96000;
    EXPECT_EQ(frames_duration(frames, 192000), std::chrono::hours(30 * 24) + std::chrono::milliseconds(500));
    EXPECT_EQ(frames_duration(1, 44100), std::chrono::nanoseconds(22675));
}

} // namespace
