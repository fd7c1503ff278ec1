// The clock arithmetic at counts no test could render: timers keep their
// order and distance where the virtual clock's units wrap, and the output's
// pacing stays exact after days of frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "clock.h"

namespace {

using namespace softhost::detail;

// Only where 2^64 lies between the two instants does comparing them by
// their difference matter; elsewhere the helpers are plain comparisons.
TEST(ClockArithmetic, ATimerAnHourAheadStaysAheadWhereTheUnitsWrap) {
    constexpr uint64_t rate = 192000;
    constexpr uint64_t hour_frames = 3600 * rate;
    constexpr uint64_t hour = hour_frames * 1'000'000'000ull;  // one hour in units of 1e-9 frame
    struct Case {
        const char* name;
        uint64_t frame;  // the frame count now; now_units answers frame x 1e9 modulo 2^64
    };
    const Case cases[] = {
        {"the due time an hour ahead wraps", 18'446'744'073ull - hour_frames + 1},
        {"the due time a second ahead wraps", 18'446'744'073ull},
        {"now has wrapped five times", 100'000'000'000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t now = c.frame * 1'000'000'000ull;
        const uint64_t due = now + hour;
        EXPECT_FALSE(is_due(due, now));
        EXPECT_TRUE(is_due(due, due + 1));
        EXPECT_TRUE(is_before(now, due));
        EXPECT_FALSE(is_before(due, now));
        EXPECT_EQ(frames_until(due, now), hour_frames);
    }
    // The cases do straddle the wrap: the due time's units are below now's.
    EXPECT_LT(18'446'744'073ull * 1'000'000'000ull + hour, 18'446'744'073ull * 1'000'000'000ull);
}

// frames x 1e9 would overflow past 1.8e10 frames: the pacing does not.
TEST(ClockArithmetic, OutputPacingStaysExactAfterDaysOfFrames) {
    // 30 days and half a second at 192 kHz, well past 1.8e10 frames.
    const uint64_t frames = 30ull * 86400 * 192000 + 96000;
    EXPECT_EQ(frames_duration(frames, 192000), std::chrono::hours(30 * 24) + std::chrono::milliseconds(500));
    EXPECT_EQ(frames_duration(1, 44100), std::chrono::nanoseconds(22675));
}

} // namespace
