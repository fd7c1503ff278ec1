// The progress line on a terminal, drawn against a clock the test turns.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "progress.h"

using render::Progress;

namespace {

// The returned callback holds a pointer to this object and reads the current value on each call,
// so the clock must outlive the Progress that uses it and must not move.
struct FakeClock {
    double now = 100.0;
    Progress::Clock clock() {
        return [this] { return now; };
    }
};

TEST(Progress, OfflineBarShowsTimeTakenTimeLeftAndSpeed) {
    struct Step {
        double at;   // clock seconds since the start
        double done; // seconds of audio
        const char* drawn; // what is written, "" nothing
    };
    // At 2 s with 10 of 40 s done, the quarter fills 5 of 20 cells, the speed is 10 / 2 = 5x, and
    // the remaining 30 s take 6 s.
    const std::vector<Step> steps = {
        {0.5, 2.0, ""}, // the first second draws nothing
        {2.0, 10.0, "\rrendering [#####               ]  25%  elapsed 00:02.0  left 00:06.0  5.0x\033[K"},
        {4.0, 30.0, "\rrendering [###############     ]  75%  elapsed 00:04.0  left 00:01.3  7.5x\033[K"},
        {5.0, 40.0, "\rrendering [####################] 100%  elapsed 00:05.0  left 00:00.0  8.0x\033[K"},
    };
    FakeClock fake;
    std::ostringstream err;
    Progress progress(err, 40.0, false, true, fake.clock());
    const double start = fake.now;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        // Emptied before each update so that the comparison sees only what that update wrote.
        err.str("");
        fake.now = start + s.at;
        progress.update(s.done);
        EXPECT_EQ(err.str(), s.drawn);
    }
    err.str("");
    progress.finish();
    // Finishing erases the bar and leaves the cursor at the start of the line, with no newline.
    EXPECT_EQ(err.str(), "\r\033[K");
}

TEST(Progress, NothingWhereItIsNotShownOrTheRenderIsQuick) {
    struct Case {
        const char* what;
        bool shown;
        bool live;
        double at;
        double done;
    };
    const std::vector<Case> cases = {
        {"not a terminal, offline", false, false, 30.0, 5.0},
        {"not a terminal, live", false, true, 30.0, 5.0},
        {"done within the first second", true, false, 0.9, 10.0},
        {"done at once after a pause", true, false, 3.0, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock fake;
        std::ostringstream err;
        {
            // Scoped so that Progress is destroyed before the check, which then covers output from
            // its destructor too.
            Progress progress(err, 10.0, c.live, c.shown, fake.clock());
            fake.now += c.at;
            progress.update(c.done);
        }
        EXPECT_EQ(err.str(), "");
    }
}

TEST(Progress, LiveCounterShowsTheTimePlayed) {
    FakeClock fake;
    std::ostringstream err;
    Progress progress(err, 60.0, true, true, fake.clock());
    // The clock has not moved since construction: the live counter draws at once, while the
    // offline bar waits out its first second.
    progress.update(12.34);
    EXPECT_EQ(err.str(), "\r00:12.3 / 01:00.0");
}

TEST(Progress, LineFormatsEveryCase) {
    struct Case {
        double done, total, elapsed;
        const char* line;
    };
    // Times are cut to tenths but speeds rounded: 1000 s left at 1500x is 0.67 s, shown as
    // 00:00.6, while 900 / 1200 = 0.75 shows as 0.8x. Done is capped at the total before the speed
    // is taken, so 5 of 4 gives 4.0x. With no progress, no elapsed time or NaN, the time left is
    // dashes and the speed is omitted; a zero total counts as complete.
    const std::vector<Case> cases = {
        {0.0, 60.0, 2.0, "rendering [                    ]   0%  elapsed 00:02.0  left --:--.-"},
        {1800.0, 3600.0, 3000.0, "rendering [##########          ]  50%  elapsed 50:00.0  left 50:00.0  0.6x"},
        {900.0, 3600.0, 1200.0, "rendering [#####               ]  25%  elapsed 20:00.0  left 1:00:00.0  0.8x"},
        {3000.0, 4000.0, 2.0, "rendering [###############     ]  75%  elapsed 00:02.0  left 00:00.6  1500x"},
        {5.0, 4.0, 1.0, "rendering [####################] 100%  elapsed 00:01.0  left 00:00.0  4.0x"},
        {1.0, 10.0, 0.0, "rendering [##                  ]  10%  elapsed 00:00.0  left --:--.-"},
        {NAN, 10.0, 1.0, "rendering [                    ]   0%  elapsed 00:01.0  left --:--.-"},
        {1.0, 0.0, 1.0, "rendering [####################] 100%  elapsed 00:01.0  left 00:00.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(render::progress_line(c.done, c.total, c.elapsed), c.line);
    }
}

} // namespace
