// The rules of VEX_lock: a render on a thread that holds it is refused, a
// hold that a callback returns with is released, changes made under a hold
// are heard together after it (a hold never released is mixed past), and a
// nested lock keeps the exclusion.
// Each case runs under a deadline, so that a deadlock fails instead of
// hanging the test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "softhost_support.h"

namespace {

// Runs f on a thread of its own; a run that does not end within 20 s is a
// deadlock, reported before the whole test program stops (a thread stuck
// on a lock cannot be joined).
template <class F>
void within_deadline(F&& f) {
    std::packaged_task<void()> task(std::forward<F>(f));
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: %s did not finish within 20 s\n",
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::_Exit(1);
    }
    runner.join();
    done.get();
}

TEST(HostLock, RenderOnAThreadHoldingItIsRefused) {
    within_deadline([] {
        softhost::Host host;
        VEX_lock();
        EXPECT_THROW(host.render(64), softhost::Error);
        VEX_unlock();
        EXPECT_EQ(host.render(64).size(), 128u) << "renders again once unlocked";
    });
}

// What a thread changes under VEX_lock is heard only after its VEX_unlock,
// and the mixer never waits for it. A hold that is never released (a
// provider entry that returned holding it on a thread that does not give it
// back) is taken for stuck after a second of output: its changes are then
// heard, refused once.
TEST(HostLock, ChangesUnderAHoldWaitForItsEndAndAHoldNeverReleasedIsMixedPast) {
    within_deadline([] {
        softhost::Host host(sht::exact_config());
        const HostSample sample = sht::new_sample();
        const sht::Frames level = sht::constant(44100, 1000, 1000);
        std::promise<void> locked, finish;
        std::thread holder([&] {
            VEX_lock();
            VEX_load_sample_buffer(sample, 0, level.data(), static_cast<uint32_t>(level.size() * 2));
            locked.set_value();
            finish.get_future().wait();
            VEX_unlock();
        });
        locked.get_future().wait();
        const uint64_t before = host.statistics().rejected_calls;
        const std::vector<double> held = sht::channel(host.render(22050), 0);
        EXPECT_EQ(*std::max_element(held.begin(), held.end()), 0.0) << "the load made under the hold is not heard during it";
        const std::vector<double> later = sht::channel(host.render(2 * 22050), 0);
        EXPECT_EQ(later.front(), 0.0) << "nor before a second of output has passed";
        EXPECT_EQ(later.back(), 1000.0) << "a hold that lasts a second is mixed past";
        EXPECT_EQ(host.statistics().rejected_calls, before + 1) << "refused once, not at every segment";
        EXPECT_NE(host.last_rejection().find("VEX_lock"), std::string::npos) << host.last_rejection();
        finish.set_value();
        holder.join();
        EXPECT_EQ(host.render(64).size(), 128u);
        EXPECT_EQ(host.statistics().rejected_calls, before + 1) << "a released lock is taken as usual again";
    });
}

// The same change made under a short hold is heard from the first block
// after its VEX_unlock.
TEST(HostLock, ChangesUnderAHoldAreHeardTogetherAfterItsEnd) {
    within_deadline([] {
        softhost::Host host(sht::exact_config());
        const HostSample a = sht::new_sample();
        const HostSample b = sht::new_sample();
        const sht::Frames level = sht::constant(4410, 1000, 1000);
        std::promise<void> loaded, rendered, finish;
        std::thread holder([&] {
            VEX_lock();
            VEX_load_sample_buffer(a, 0, level.data(), static_cast<uint32_t>(level.size() * 2));
            loaded.set_value();
            rendered.get_future().wait();
            VEX_load_sample_buffer(b, 0, level.data(), static_cast<uint32_t>(level.size() * 2));
            VEX_unlock();
            finish.set_value();
        });
        loaded.get_future().wait();
        const std::vector<double> half_way = sht::channel(host.render(1000), 0);
        rendered.set_value();
        finish.get_future().wait();
        holder.join();
        const std::vector<double> after = sht::channel(host.render(1000), 0);
        EXPECT_EQ(*std::max_element(half_way.begin(), half_way.end()), 0.0) << "nothing of the hold before its end";
        EXPECT_EQ(after.front(), 2000.0) << "both loads of the hold at once, from the first frame after it";
    });
}

// An application that changes more between two mixes than the mixer takes
// at once (with no mixer at all, or under one hold) neither waits for it
// nor loses anything: the last values are heard, nothing is refused.
TEST(HostLock, MoreChangesThanTheMixerTakesAtOnceAreAllHeard) {
    within_deadline([] {
        for (const softhost::Clock clock : {softhost::Clock::virtual_time, softhost::Clock::real_time}) {
            SCOPED_TRACE(clock == softhost::Clock::virtual_time ? "virtual time" : "real time, no output running");
            softhost::Config config = sht::exact_config();
            config.clock = clock;
            softhost::Host host(config);
            const HostSample sample = sht::new_sample();
            const sht::Frames level = sht::constant(44100, 1000, 1000);
            VEX_load_sample_buffer(sample, 0, level.data(), static_cast<uint32_t>(level.size() * 2));
            host.render(10);
            for (int k = 0; k < 100000; ++k) VEX_set_sample_volume(sample, k % 128);
            VEX_set_sample_volume(sample, 127);
            VEX_lock();
            for (int k = 0; k < 100000; ++k) VEX_set_sample_pan(sample, k % 128);
            VEX_set_sample_pan(sample, 0);
            VEX_unlock();
            const sht::Frames out = host.render(1000);
            EXPECT_EQ(out[2 * 999], 1000) << "left: the last volume";
            EXPECT_EQ(out[2 * 999 + 1], 0) << "right: the last pan";
            EXPECT_EQ(host.statistics().rejected_calls, 0u) << host.last_rejection();
        }
    });
}

std::atomic<int> leaked_holds{0};
void lock_and_return(uint32_t) {
    VEX_lock();
    ++leaked_holds;
}

TEST(HostLock, ATimerCallbackReturningWithItHeldIsReleased) {
    within_deadline([] {
        softhost::Host host;
        leaked_holds = 0;
        const HostTimer t = VEX_register_timer(lock_and_return);
        VEX_set_timer_frequency(t, 100);
        VEX_start_timer(t);
        const uint64_t before = host.statistics().rejected_calls;
        host.render(44100);
        EXPECT_EQ(leaked_holds, 100);
        EXPECT_EQ(host.statistics().rejected_calls, before + 100);
        EXPECT_NE(host.last_rejection().find("timer callback returned holding VEX_lock"), std::string::npos)
            << host.last_rejection();
        std::thread other([] {
            VEX_lock();  // free again: another thread takes it at once
            VEX_unlock();
        });
        other.join();
        VEX_release_timer_handle(t);
    });
}

TEST(HostLock, ANestedLockKeepsTheExclusionUntilTheOutermostUnlock) {
    within_deadline([] {
        softhost::Host host;
        const uint64_t before = host.statistics().rejected_calls;
        VEX_lock();
        VEX_lock();
        VEX_unlock();  // the inner one: the outer hold goes on
        std::atomic<bool> entered{false};
        std::thread other([&] {
            VEX_lock();
            entered = true;
            VEX_unlock();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(entered) << "another thread entered while the outer hold lasted";
        VEX_unlock();
        other.join();
        EXPECT_TRUE(entered);
        EXPECT_EQ(host.statistics().rejected_calls, before + 1) << "the nested lock is the one misuse";
        VEX_unlock();  // held by nobody now: refused
        EXPECT_EQ(host.statistics().rejected_calls, before + 2);
    });
}

} // namespace
