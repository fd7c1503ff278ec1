// Entries called from several application threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "module_fixture.h"

namespace module_test {
namespace {

// Two threads allocate and release in a loop. Each marks the slots it holds;
// a slot handed out while the other thread still holds it is found at once.
TEST_F(ModuleTest, TwoThreadsAllocatingNeverShareARecord) {
    rec::Script script;
    script.log_enabled = false;
    reset_module(script);
    activate_with(4);

    constexpr int ROUNDS = 20000;
    std::atomic<int> owner[POOL_SIZE] = {};
    std::atomic<int> shared{0};
    std::atomic<int> handed_out{0};
    auto worker = [&](int me) {
        std::vector<Sample3D*> held;
        for (int round = 0; round < ROUNDS; ++round) {
            // Hold up to two at a time, so both threads compete for slots.
            auto* s = static_cast<Sample3D*>(Z3D_allocate_3D_sample_handle());
            if (s != nullptr) {
                ++handed_out;
                if (owner[pool_index(*s)].exchange(me) != 0) ++shared;
                held.push_back(s);
            }
            if (held.size() == 2 || (s == nullptr && !held.empty())) {
                Sample3D* back = held.front();
                held.erase(held.begin());
                owner[pool_index(*back)].store(0);
                Z3D_release_3D_sample_handle(back);
            }
        }
        for (Sample3D* back : held) {
            owner[pool_index(*back)].store(0);
            Z3D_release_3D_sample_handle(back);
        }
    };
    std::thread a(worker, 1);
    std::thread b(worker, 2);
    a.join();
    b.join();

    EXPECT_EQ(shared.load(), 0);
    EXPECT_GT(handed_out.load(), ROUNDS);
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(slot(i).status, SAMPLE_FREE) << i;
}

// ThreadSanitizer's test: the reverb settings of one sample, set and read
// by two threads while a third gives the sample new data (which resets
// them). Under the tsan preset an access the module's locks do not order is
// reported as a race. Elsewhere it could not fail: aligned 32-bit words never
// tear on the machines this builds for, so every value read would be one
// written whole anyway.
TEST_F(ModuleTest, ReverbSettingsSharedByThreadsAreOrderedUnderThreadSanitizer) {
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's test (the tsan preset): without it, unordered accesses to aligned words show nothing";
#endif
    rec::Script script;
    script.log_enabled = false;
    reset_module(script);
    Sample3D* sample = sample_with_data(16, 4096);
    ASSERT_NE(sample, nullptr);

    constexpr int ROUNDS = 5000;
    const int32_t allowed[] = {0x00000000, 0x3CF5C28F, 0x3FBF1AA0, 0x3F000000, 0x3E800000};
    std::atomic<int> odd{0};
    auto setter = [&](float value) {
        for (int round = 0; round < ROUNDS; ++round) {
            Z3D_3D_set_sample_preference(sample, TOKEN_EFFECT_VOLUME + round % 3 - 1, &value);
            const int32_t seen = Z3D_3D_sample_query_attribute(sample, TOKEN_REFLECT_TIME + round % 3);
            if (std::find(std::begin(allowed), std::end(allowed), seen) == std::end(allowed)) ++odd;
        }
    };
    std::thread a(setter, 0.5f);
    std::thread b(setter, 0.25f);
    const SampleDataInfo info = pcm_info(16, 4096);
    for (int round = 0; round < ROUNDS / 10; ++round) Z3D_set_3D_sample_data(sample, &info);
    a.join();
    b.join();
    EXPECT_EQ(odd.load(), 0);
}

} // namespace
} // namespace module_test
