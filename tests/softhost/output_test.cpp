// The real-time output thread: its schedule (start, lead, stalls), its
// name and its scheduling; and the timer thread's.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output_schedule.h"
#include "softhost_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using softhost::detail::OutputSchedule;

OutputSchedule schedule_of(uint64_t block, uint64_t lead_blocks) {
    OutputSchedule s;
    s.block = block;
    s.lead = block * lead_blocks;
    return s;
}

// The clock readings at which a clock that never lags lets each block go.
std::vector<uint64_t> render_times(OutputSchedule s, size_t blocks) {
    std::vector<uint64_t> at;
    for (size_t k = 0; k < blocks; ++k) {
        at.push_back(s.render_at());
        EXPECT_EQ(s.skip_passed(at.back()), 0u) << "block " << k << " on time";
        s.rendered();
    }
    return at;
}

struct ScheduleCase {
    uint64_t block;
    uint64_t lead_blocks;
};

class OutputScheduleCases : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(OutputScheduleCases, BuildsItsLeadAtTwiceTheClockThenKeepsIt) {
    const ScheduleCase c = GetParam();
    const std::vector<uint64_t> at = render_times(schedule_of(c.block, c.lead_blocks), 40);
    const uint64_t lead = c.block * c.lead_blocks;
    for (size_t k = 0; k < at.size(); ++k) {
        const uint64_t place = k * c.block;
        EXPECT_LE(at[k], place) << "block " << k << " is rendered before it is due";
        // Never more than the lead ahead, and never two blocks at once
        // while the lead builds: each half a block after the one before.
        EXPECT_LE(place - at[k], lead) << "block " << k;
        if (k > 0) {
            EXPECT_GE(at[k] - at[k - 1], c.block / 2) << "block " << k << " follows its predecessor at once";
        }
        if (place >= 2 * lead) {
            EXPECT_EQ(at[k], place - lead) << "block " << k << " keeps the full lead";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputScheduleCases,
                         ::testing::Values(ScheduleCase{256, 2}, ScheduleCase{256, 4}, ScheduleCase{512, 2},
                                           ScheduleCase{1024, 1}, ScheduleCase{256, 0}));

TEST(OutputSchedule, AfterAStallSkipsThePassedBlocksAndBuildsTheLeadAgain) {
    OutputSchedule s = schedule_of(256, 2);
    for (int k = 0; k < 20; ++k) {
        ASSERT_EQ(s.skip_passed(s.render_at()), 0u);
        s.rendered();
    }
    // Held up for 10000 frames past the next block's render time.
    const uint64_t next = s.next;
    const uint64_t now = s.render_at() + 10000;
    const uint64_t passed = s.skip_passed(now);
    EXPECT_EQ(passed, (now - next) / 256);
    EXPECT_LE(s.next, now) << "the block rendered now is still within its time";
    EXPECT_GT(s.next + 256, now) << "and ends after the clock";
    // The next block goes at once, the ones after half a block apart until
    // the lead stands again.
    EXPECT_EQ(s.render_at(), now);
    s.rendered();
    EXPECT_EQ(s.render_at(), now + 128);
    // A reading within the block's time drops nothing.
    EXPECT_EQ(s.skip_passed(s.next + 255), 0u);
}

std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

int thread_policy() {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy;
}

softhost::Config real_time() {
    softhost::Config config;
    config.clock = softhost::Clock::real_time;
    return config;
}

// Whether this process may give a thread SCHED_FIFO at `level`.
bool may_have_fifo(int level) {
    bool took = false;
    std::thread([&] { took = softhost::set_thread_priority({softhost::Scheduling::fifo, level}).empty(); }).join();
    return took;
}

std::mutex seen_mutex;
std::string timer_seen_name;
int timer_seen_policy = -1;
void note_timer_thread(uint32_t) {
    std::lock_guard lock(seen_mutex);
    timer_seen_name = thread_name();
    timer_seen_policy = thread_policy();
}

struct PriorityCase {
    const char* name;
    softhost::Scheduling scheduling;
    int policy;
};

class ThreadScheduling : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(ThreadScheduling, OutputAndTimerThreadsAreNamedAndScheduledOrSayWhyNot) {
    const PriorityCase c = GetParam();
    const softhost::ThreadPriority priority{c.scheduling, c.scheduling == softhost::Scheduling::normal ? 0 : 10};
    const bool may = c.scheduling == softhost::Scheduling::normal || may_have_fifo(10);
    softhost::Config config = real_time();
    config.timer_priority = priority;
    softhost::Host host(config);
    {
        std::lock_guard lock(seen_mutex);
        timer_seen_name.clear();
        timer_seen_policy = -1;
    }
    const HostTimer t = VEX_register_timer(note_timer_thread);
    VEX_set_timer_frequency(t, 200);
    VEX_start_timer(t);

    std::mutex m;
    std::string name;
    int policy = -1;
    std::atomic<int> blocks{0};
    softhost::OutputConfig output;
    output.block_frames = 256;
    output.priority = priority;
    host.start_output([&](const int16_t*, size_t) {
        std::lock_guard lock(m);
        name = thread_name();
        policy = thread_policy();
        ++blocks;
    }, output);
    for (int i = 0; i < 400 && blocks.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    host.stop_output();
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard lock(seen_mutex);
            if (!timer_seen_name.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    VEX_release_timer_handle(t);

    ASSERT_GE(blocks.load(), 4);
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(name, "z3d-output");
    EXPECT_EQ(timer_seen_name, "z3d-timer");
    if (may) {
        EXPECT_EQ(policy, c.policy);
        EXPECT_EQ(timer_seen_policy, c.policy);
        EXPECT_EQ(host.statistics().rejected_calls, 0u) << host.last_rejection();
    } else {
        // Both threads ran on at normal priority, and each said so.
        EXPECT_EQ(policy, SCHED_OTHER);
        EXPECT_EQ(timer_seen_policy, SCHED_OTHER);
        EXPECT_EQ(host.statistics().rejected_calls, 2u);
        EXPECT_NE(host.last_rejection().find("normal priority"), std::string::npos) << host.last_rejection();
    }
}

INSTANTIATE_TEST_SUITE_P(Policies, ThreadScheduling,
                         ::testing::Values(PriorityCase{"normal", softhost::Scheduling::normal, SCHED_OTHER},
                                           PriorityCase{"fifo", softhost::Scheduling::fifo, SCHED_FIFO},
                                           PriorityCase{"round_robin", softhost::Scheduling::round_robin, SCHED_RR}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadScheduling, LevelsOutsideTheirRangeAreRefusedWithTheRange) {
    const softhost::ThreadPriority bad[] = {
        {softhost::Scheduling::fifo, 0},
        {softhost::Scheduling::round_robin, 100},
        {softhost::Scheduling::normal, 5},
        {static_cast<softhost::Scheduling>(7), 1},
    };
    for (const softhost::ThreadPriority& p : bad) {
        softhost::Config config = real_time();
        config.timer_priority = p;
        EXPECT_THROW(softhost::Host{config}, softhost::Error);
        softhost::Host host(real_time());
        softhost::OutputConfig output;
        output.priority = p;
        try {
            host.start_output([](const int16_t*, size_t) {}, output);
            ADD_FAILURE() << "level " << p.level << " accepted";
            host.stop_output();
        } catch (const softhost::Error& e) {
            EXPECT_NE(std::string(e.what()).find("priority"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(host.output_running());
        EXPECT_THROW(softhost::set_thread_priority(p), softhost::Error);
    }
}

TEST(RealTimeOutput, StartsWithoutABurst) {
    softhost::Host host(real_time());
    std::mutex m;
    std::vector<Clock::time_point> handed;
    softhost::OutputConfig output;
    output.block_frames = 1024;
    output.lead_blocks = 2;
    host.start_output([&](const int16_t*, size_t) {
        std::lock_guard lock(m);
        handed.push_back(Clock::now());
    }, output);
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(m);
            if (handed.size() >= 4) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    host.stop_output();
    std::lock_guard lock(m);
    ASSERT_GE(handed.size(), 4u);
    // Block k goes at the earliest half its place after the start: the
    // first three span at least one block's time (23.2 ms), where a burst
    // would hand them over together.
    const double block_ms = 1024 * 1000.0 / 44100;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    EXPECT_GE(ms(handed[2] - handed[0]), block_ms - 0.5);
    EXPECT_GE(ms(handed[3] - handed[0]), 1.5 * block_ms - 0.5);
}

TEST(RealTimeOutput, AStalledSinkIsFollowedByTheClocksPlaceNotByTheMissedBlocks) {
    softhost::Host host(real_time());
    std::mutex m;
    std::vector<Clock::time_point> handed;
    Clock::time_point stall_end{};
    softhost::OutputConfig output;
    output.block_frames = 256;
    output.lead_blocks = 2;
    constexpr size_t kStallAt = 20;
    host.start_output([&](const int16_t*, size_t) {
        size_t n = 0;
        {
            std::lock_guard lock(m);
            handed.push_back(Clock::now());
            n = handed.size();
        }
        if (n == kStallAt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::lock_guard lock(m);
            stall_end = Clock::now();
        }
    }, output);
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(m);
            if (handed.size() >= kStallAt + 20) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    host.stop_output();
    const softhost::Statistics st = host.statistics();
    std::lock_guard lock(m);
    ASSERT_GE(handed.size(), kStallAt + 20);
    // 300 ms are 51 blocks of 256 frames; less the lead and the block cut
    // into, at least 45 of them passed unrendered.
    EXPECT_GE(st.skipped_blocks, 45u);
    // Back to back, the 51 missed blocks would follow within a few
    // milliseconds; on the schedule, the lead builds at half a block
    // (2.9 ms) a step, so in the first 20 ms at most 8 go.
    size_t soon = 0;
    for (const Clock::time_point& t : handed)
        if (t > stall_end && t - stall_end <= std::chrono::milliseconds(20)) ++soon;
    EXPECT_LE(soon, 8u);
    // What was skipped was never mixed.
    EXPECT_EQ(st.frames_rendered, 256u * handed.size());
}

} // namespace
