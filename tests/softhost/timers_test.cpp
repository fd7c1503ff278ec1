// Timers and the clock, in rendered time and in real time, and the
// real-time output thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "softhost_support.h"

namespace {

// A timer callback receives only a number, so results come back through this global, which each
// case must clear before it starts its timer.
std::vector<uint32_t> call_times;  // timeGetTime() at each call (virtual tests)
void record_time(uint32_t) { call_times.push_back(timeGetTime()); }

struct TimerCase {
    const char* name;
    uint32_t hertz;         // set with VEX_set_timer_frequency when non-zero
    uint32_t microseconds;  // else with VEX_set_timer_period
    // Must be non-zero and agree with the setting above it, because the test divides by it: 100000
    // microseconds gives 10 calls and a 100 ms period.
    size_t calls_per_second;
};

class VirtualTimers : public ::testing::TestWithParam<TimerCase> {};

TEST_P(VirtualTimers, FireAtTheirDueTimesInRenderedTime) {
    const TimerCase c = GetParam();
    softhost::Host host;
    call_times.clear();
    const HostTimer t = VEX_register_timer(record_time);
    ASSERT_NE(t, 0u);
    if (c.hertz != 0) VEX_set_timer_frequency(t, c.hertz);
    else VEX_set_timer_period(t, c.microseconds);
    VEX_start_timer(t);
    host.render(44100);
    // At 44100 frames to the second this render lasts one second; the tolerance of one lets the
    // call due right at the end fall on either side.
    EXPECT_NEAR(static_cast<double>(call_times.size()), static_cast<double>(c.calls_per_second), 1.0);
    // Each call sees the clock at its due time: k periods after the start.
    const double period_ms = 1000.0 / static_cast<double>(c.calls_per_second);
    // At 30 Hz the period is 33.33 ms, so calls 0, 1 and 2 are expected near 33.3, 66.7 and 100
    // ms; timeGetTime() returns whole milliseconds, hence the 1 ms tolerance.
    for (size_t k = 0; k < call_times.size(); ++k)
        EXPECT_NEAR(call_times[k], period_ms * static_cast<double>(k + 1), 1.0) << "call " << k;
    EXPECT_EQ(host.statistics().timer_calls, call_times.size());

    VEX_stop_timer(t);
    host.render(44100);
    EXPECT_EQ(call_times.size(), host.statistics().timer_calls) << "a stopped timer stays quiet";
    VEX_release_timer_handle(t);
    VEX_start_timer(t);  // released: unknown from now on
    host.render(4410);
    EXPECT_EQ(call_times.size(), host.statistics().timer_calls);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Periods, VirtualTimers,
                         ::testing::Values(TimerCase{"thirty_hertz", 30, 0, 30}, TimerCase{"hundred_ms", 0, 100000, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualClock, IsTheRenderedTimeAndSleepDoesNotWait) {
    softhost::Host host;
    EXPECT_EQ(timeGetTime(), 0u);
    // 66150 / 44100 = 1.5 s, which the clock reports as 1500 ms.
    host.render(66150);
    EXPECT_EQ(timeGetTime(), 1500u);
    Sleep(60000);  // would hang the test in real time
    EXPECT_EQ(timeGetTime(), 1500u);
    EXPECT_EQ(host.now_ms(), 1500u);
}

TEST(VirtualClock, AFrameCountNoBufferHoldsIsAClearError) {
    softhost::Host host;
    // With a 64-bit size_t the first value is 2^63 + 1, whose double wraps to 2, a size that would
    // look harmless after the multiplication; the double of SIZE_MAX wraps to 2^64 - 2.
    for (size_t frames : {SIZE_MAX / 2 + 2, SIZE_MAX}) {  // twice these wraps round past 2^64
        try {
            host.render(frames);
            ADD_FAILURE() << frames << " frames rendered";
        } catch (const softhost::Error& e) {
            EXPECT_NE(std::string(e.what()).find("do not fit in one buffer"), std::string::npos) << e.what();
        }
    }
    // A refused render must leave the frame count untouched.
    EXPECT_EQ(host.frames_rendered(), 0u);
}

TEST(OneHost, ASecondHostInTheProcessIsAClearError) {
    softhost::Host host;
    EXPECT_EQ(softhost::Host::current(), &host);
    // Caught by hand rather than with EXPECT_THROW so that the message can be checked too.
    try {
        softhost::Host second;
        FAIL() << "a second host was created";
    } catch (const softhost::Error& e) {
        EXPECT_NE(std::string(e.what()).find("already exists"), std::string::npos) << e.what();
    }
    EXPECT_THROW(host.start_output([](const int16_t*, size_t) {}), softhost::Error) << "needs real time";
}

// ------------------------------------------------------------------ real time

std::atomic<bool> in_callback{false};
std::atomic<int> finished{0};

// The flag is cleared last, so whoever sees it false after a call also sees that call counted in
// finished. The 30 ms sleep gives the test time to call stop in mid-callback.
void slow_callback(uint32_t) {
    in_callback = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++finished;
    in_callback = false;
}

// Uses the callback's argument as the timer's own handle. Stopping here must not wait for the
// callback in progress, which would be waiting for itself.
void stop_myself(uint32_t handle) {
    ++finished;
    VEX_stop_timer(handle);
    VEX_release_timer_handle(handle);
}

TEST(RealTimeTimers, StopWaitsForTheCallbackInProgressUnlessCalledFromIt) {
    softhost::Config config;
    config.clock = softhost::Clock::real_time;
    softhost::Host host(config);
    finished = 0;
    const HostTimer t = VEX_register_timer(slow_callback);
    VEX_set_timer_period(t, 1000);
    VEX_start_timer(t);
    while (!in_callback) std::this_thread::yield();
    VEX_stop_timer(t);
    EXPECT_FALSE(in_callback) << "returned while the callback still ran";
    const int calls = finished;
    // Longer than one 30 ms callback plus the 1 ms period, so a call that outlived the stop would
    // have finished and been counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(finished, calls);
    VEX_release_timer_handle(t);

    finished = 0;
    const HostTimer own = VEX_register_timer(stop_myself);
    VEX_set_timer_period(own, 1000);
    VEX_start_timer(own);
    while (finished == 0) std::this_thread::yield();
    // Twenty periods of 1 ms, ample for a second call to show up if the timer were still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(finished, 1) << "stopped and released itself from its own callback";
}

// 16 samples fed by a host timer on the timer thread, mixed by the output
// thread into a memory sink paced by the clock.
std::vector<std::unique_ptr<sht::Feeder>>* feeders = nullptr;
void feed_all(uint32_t) {
    for (auto& f : *feeders) f->pump();
}

TEST(RealTimeOutput, SixteenStreamsFedByATimerNeverRunDry) {
    softhost::Config config;
    config.clock = softhost::Clock::real_time;
    softhost::Host host(config);
    std::vector<std::unique_ptr<sht::Feeder>> all;
    for (int i = 0; i < 16; ++i) {
        const HostSample s = sht::new_sample();
        VEX_set_sample_volume(s, 8);
        all.push_back(std::make_unique<sht::Feeder>(s, sht::stereo_sine(200.0 + 50 * i, 44100, 44100, 8000), 4096));
        // Pumped here before the timer starts, so this thread and the timer thread do not pump the
        // same feeder together.
        all.back()->pump();
    }
    // Must be set before the timer starts, since feed_all dereferences it without a null check.
    feeders = &all;
    const HostTimer t = VEX_register_timer(feed_all);
    VEX_set_timer_frequency(t, 30);
    VEX_start_timer(t);

    std::atomic<uint64_t> delivered{0};
    std::atomic<int32_t> loudest{0};
    softhost::OutputConfig output;
    output.block_frames = 512;
    // The final bound allows one block beyond this lead: 3 * 512 = 1536 frames, about 35 ms.
    output.lead_blocks = 2;
    const auto started = std::chrono::steady_clock::now();
    host.start_output([&](const int16_t* frames, size_t count) {
        // Each frame holds two samples, hence 2 * count. The separate load and store of loudest
        // suffice while the sink is its only writer.
        for (size_t i = 0; i < 2 * count; ++i) loudest = std::max<int32_t>(loudest, std::abs(frames[i]));
        delivered += count;
    }, output);
    EXPECT_TRUE(host.output_running());
    EXPECT_THROW(host.render(16), softhost::Error) << "the output thread owns the mix";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    host.stop_output();
    // Read after the output has stopped, so the interval covers every delivery; 2 s would allow
    // 88200 + 1536 frames.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Comes before all.clear(), because feed_all walks that vector through the global pointer.
    VEX_release_timer_handle(t);

    EXPECT_FALSE(host.output_running());
    EXPECT_EQ(host.statistics().underruns, 0u);
    EXPECT_GT(loudest, 1000);
    EXPECT_GT(delivered, 0u);
    // Paced by the clock: never more than the elapsed time allows plus the lead.
    EXPECT_LE(static_cast<double>(delivered), elapsed * 44100 + 3 * 512);
    all.clear();
    feeders = nullptr;
}

} // namespace
