// The live output never waits for VEX_lock: an application thread that
// holds it for 300 ms (as a game's update might, or a provider that is
// descheduled inside its lock) leaves the output thread delivering its
// blocks on time, and what that thread changed under the hold is heard only
// after its VEX_unlock; changes made under one hold land in the same frame. Judged by the sink's block times on the real clock
// with a bound far above the block time and far below the hold, so that a
// loaded machine does not fail it and a stall cannot pass it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "softhost_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Block {
    Clock::time_point at;  // when the sink got it
    int peak = 0;          // its largest |value|
};

TEST(LiveHold, AHoldOfVexLockNeverStallsTheOutput) {
    softhost::Config config = sht::exact_config();
    config.clock = softhost::Clock::real_time;
    softhost::Host host(config);
    const HostSample sample = sht::new_sample();
    const sht::Frames level = sht::constant(10 * 44100, 1000, 1000);  // plays through the whole test
    VEX_load_sample_buffer(sample, 0, level.data(), static_cast<uint32_t>(level.size() * 2));

    std::mutex blocks_mutex;  // the test's own: the sink's records
    std::vector<Block> blocks;
    blocks.reserve(4096);
    softhost::OutputConfig output;
    output.block_frames = 256;
    output.lead_blocks = 4;
    host.start_output([&](const int16_t* frames, size_t count) {
        int peak = 0;
        for (size_t i = 0; i < 2 * count; ++i) peak = std::max(peak, std::abs(static_cast<int>(frames[i])));
        std::lock_guard lock(blocks_mutex);
        blocks.push_back({Clock::now(), peak});
    }, output);
    std::this_thread::sleep_for(200ms);  // running and loud

    constexpr auto kHold = 300ms;
    Clock::time_point held, unlocking;
    std::thread app([&] {
        VEX_lock();
        held = Clock::now();
        VEX_set_sample_volume(sample, 0);  // heard only once the hold ends
        std::this_thread::sleep_for(kHold);
        unlocking = Clock::now();
        VEX_unlock();
    });
    app.join();
    std::this_thread::sleep_for(300ms);
    host.stop_output();

    std::vector<Block> during, after;
    Clock::duration longest_gap{};
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        if (b.at > held && b.at < unlocking) {
            during.push_back(b);
            if (i > 0) longest_gap = std::max(longest_gap, b.at - blocks[i - 1].at);
        }
        if (b.at > unlocking + 150ms) after.push_back(b);
    }
    std::printf("live hold: %zu blocks during the 300 ms hold, longest gap %.2f ms\n", during.size(),
                std::chrono::duration<double, std::milli>(longest_gap).count());
    // 300 ms are about 52 blocks of 256 frames at 44.1 kHz.
    EXPECT_GE(during.size(), 20u) << "the output went on during the hold";
    const double longest_ms = std::chrono::duration<double, std::milli>(longest_gap).count();
    EXPECT_LT(longest_ms, 150.0) << "no wait for the hold (a block lasts 5.8 ms; the hold 300 ms)";
    for (const Block& b : during) EXPECT_EQ(b.peak, 1000) << "the change made under the hold is not heard during it";
    ASSERT_FALSE(after.empty());
    for (const Block& b : after) EXPECT_EQ(b.peak, 0) << "and is heard after its VEX_unlock";
}

// Changes made under one hold land in the same frame: two samples, one
// wholly left and one wholly right, whose volumes an application thread
// moves together under VEX_lock (with a pause between the two calls) while
// the output runs, sound identically on both channels in every frame.
TEST(LiveHold, ChangesOfOneHoldLandTogether) {
    softhost::Config config = sht::exact_config();
    config.clock = softhost::Clock::real_time;
    softhost::Host host(config);
    const HostSample left = sht::new_sample();
    const HostSample right = sht::new_sample();
    const sht::Frames level = sht::constant(10 * 44100, 1000, 1000);
    VEX_lock();
    VEX_set_sample_pan(left, 0);
    VEX_set_sample_pan(right, 127);
    VEX_load_sample_buffer(left, 0, level.data(), static_cast<uint32_t>(level.size() * 2));
    VEX_load_sample_buffer(right, 0, level.data(), static_cast<uint32_t>(level.size() * 2));
    VEX_unlock();

    std::atomic<uint64_t> frames{0}, apart{0}, loud{0};
    softhost::OutputConfig output;
    output.block_frames = 256;
    output.lead_blocks = 2;
    host.start_output([&](const int16_t* f, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (f[2 * i] != f[2 * i + 1]) ++apart;
            if (f[2 * i] > 100) ++loud;
        }
        frames += count;
    }, output);
    const auto until = Clock::now() + 1s;
    for (int k = 0; Clock::now() < until; ++k) {
        const int32_t volume = k % 2 ? 127 : 20;
        VEX_lock();
        VEX_set_sample_volume(left, volume);
        std::this_thread::sleep_for(200us);  // a mix may well fall between the two calls
        VEX_set_sample_volume(right, volume);
        VEX_unlock();
        std::this_thread::sleep_for(1ms);
    }
    host.stop_output();
    EXPECT_GT(frames.load(), 0u);
    EXPECT_GT(loud.load(), 0u) << "it played";
    EXPECT_EQ(apart.load(), 0u) << "of " << frames.load() << " frames, the two channels differed in these";
}

} // namespace
