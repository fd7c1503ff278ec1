// The recording host itself: its log format, its script, and that it
// reports misuse and catches out-of-bounds access, since every other test
// relies on it.
#include "recording_host.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <thread>

namespace {

// Each test drives the host through the same VEX_, HUB_, Sleep and timeGetTime calls that module
// code makes, then reads back what the host kept through rec:: queries. SetUp resets the host, so
// handles, pointer labels and the log start afresh; a test that needs other answers resets again
// with its own Script before the calls it should affect. Expected misuse reports are caught as
// non-fatal failures, and out-of-bounds writes run in child processes that have to die.
class RecordingHost : public ::testing::Test {
protected:
    void SetUp() override { rec::reset(); }
};

TEST_F(RecordingHost, LogsCallsWithExactArguments) {
    const HostDriver drv = VEX_primary_digital_driver(0);
    const HostSample s = VEX_allocate_sample_handle(drv);
    void* block = VEX_mem_alloc_lock(64);
    // Floats are logged as short decimal text: 0.03f appears as 0.03, not as the longer value it
    // widens to as a double.
    VEX_set_sample_reverb(s, 0.0f, 0.03f, 1.493f);
    VEX_set_sample_pan(s, -3);
    VEX_load_sample_buffer(s, 1, block, 64);
    VEX_set_error("Could not allocate");
    VEX_lock();
    VEX_unlock();
    VEX_mem_free_lock(block);
    HUB_unregister_interface(77, nullptr, 0, nullptr);
    // One entry per call, in call order. Handles print as numbers, while pointers print as labels,
    // p1 for the first block and p0 for null, so the text does not depend on real addresses.
    EXPECT_EQ(rec::calls(), (std::vector<std::string>{
        "VEX_primary_digital_driver(0)",
        "VEX_allocate_sample_handle(1)",
        "VEX_mem_alloc_lock(64)",
        "VEX_set_sample_reverb(1, 0, 0.03, 1.493)",
        "VEX_set_sample_pan(1, -3)",
        "VEX_load_sample_buffer(1, 1, p1, 64)",
        "VEX_set_error(\"Could not allocate\")",
        "VEX_lock()",
        "VEX_unlock()",
        "VEX_mem_free_lock(p1)",
        "HUB_unregister_interface(77, p0, 0, p0)",
    }));
    // The label outlives the block, which was freed above.
    EXPECT_EQ(rec::ptr(block), "p1");
    EXPECT_EQ(rec::float_text(0.1f), "0.1");
    EXPECT_EQ(rec::sample2d(s).loaded_halves, std::vector<int32_t>{1});
    // The test never writes to the block, so 0xCC is what a new allocation holds. The bytes are
    // still readable after the free because the host copied them at the load.
    EXPECT_EQ(rec::sample2d(s).loaded_bytes.at(0), std::vector<uint8_t>(64, 0xCC));
    EXPECT_EQ(rec::last_error(), "Could not allocate");
    EXPECT_EQ(rec::blocks_held(), 0);
}

TEST_F(RecordingHost, AnswersFromTheScript) {
    rec::Script script;
    script.free_2d_samples = 2;
    // Counted from 1, and only that allocation fails: the first and third succeed, which leaves
    // two blocks held.
    script.fail_alloc_at = 2;
    script.default_volume = 90;
    rec::reset(script);
    EXPECT_EQ(VEX_get_preference(2), 90);
    const HostSample a = VEX_allocate_sample_handle(1);
    const HostSample b = VEX_allocate_sample_handle(1);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    // With both scripted samples handed out, the next request gets handle 0 and the held count
    // stays at 2.
    EXPECT_EQ(VEX_allocate_sample_handle(1), 0u);
    EXPECT_EQ(rec::samples_held(), 2);

    void* first = VEX_mem_alloc_lock(16);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(VEX_mem_alloc_lock(16), nullptr);
    void* third = VEX_mem_alloc_lock(16);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(rec::blocks_held(), 2);

    // The listed answers are used up one per query, then the last argument is given. A sample
    // without a script, such as b, answers -1.
    rec::set_buffer_ready(a, {1, -1}, 0);
    EXPECT_EQ(VEX_sample_buffer_ready(a), 1);
    EXPECT_EQ(VEX_sample_buffer_ready(a), -1);
    EXPECT_EQ(VEX_sample_buffer_ready(a), 0);
    EXPECT_EQ(VEX_sample_buffer_ready(b), -1);

    VEX_stop_sample(a);
    EXPECT_EQ(VEX_sample_status(a), SAMPLE_STOPPED);
    VEX_resume_sample(a);
    EXPECT_EQ(VEX_sample_status(a), SAMPLE_PLAYING);
    VEX_end_sample(a);
    EXPECT_EQ(VEX_sample_status(a), SAMPLE_DONE);
    VEX_release_sample_handle(b);
    EXPECT_EQ(rec::samples_held(), 1);

    rec::reset(rec::Script{.driver_present = false});
    EXPECT_EQ(VEX_primary_digital_driver(0), 0u);
}

TEST_F(RecordingHost, ClockSleepAndTimers) {
    rec::set_time(4000);
    rec::advance_time(5);
    EXPECT_EQ(timeGetTime(), 4005u);
    int hooked = 0;
    // With a hook set, the hook alone moves the clock: 4005 + 1 + 100 = 4106. If Sleep advanced it
    // as well, the result would be 4207.
    rec::on_sleep([&](uint32_t ms) { hooked += static_cast<int>(ms); rec::advance_time(ms); });
    Sleep(1);
    Sleep(100);
    EXPECT_EQ(rec::sleep_count(), 2);
    EXPECT_EQ(rec::slept_ms(), 101u);
    EXPECT_EQ(hooked, 101);
    EXPECT_EQ(timeGetTime(), 4106u);

    // Static, since the callback lambda captures nothing and so cannot reach an ordinary local.
    // The separate assignment clears it again when the test is repeated in one process.
    static uint32_t fired_with;
    fired_with = 0;
    const HostTimer t = VEX_register_timer([](uint32_t user) { fired_with = user; });
    VEX_set_timer_frequency(t, 30);
    VEX_start_timer(t);
    EXPECT_TRUE(rec::timer(t).started);
    EXPECT_EQ(rec::timer(t).frequency_hz, 30u);
    rec::fire(t, 9);
    EXPECT_EQ(fired_with, 9u);
    VEX_release_timer_handle(t);
    EXPECT_NONFATAL_FAILURE(rec::fire(t), "timer already released");
}

TEST_F(RecordingHost, CopiesInterfaceRowsAtRegistration) {
    InterfaceEntry rows[2] = {{ENTRY_ATTRIBUTE, "Name", TOKEN_NAME, VALUE_STRING},
                              {ENTRY_PREFERENCE, "Rear advance samples", TOKEN_REAR_ADVANCE, VALUE_INTEGER}};
    EXPECT_EQ(HUB_provider_library_handle(), 77u);
    HUB_register_interface(77, "Quarn 3D sample services", 2, rows);
    // Changing the caller's array after registration must not show in the recorded row.
    rows[1].token = 99;
    ASSERT_EQ(rec::interfaces().size(), 1u);
    EXPECT_EQ(rec::interfaces()[0].name, "Quarn 3D sample services");
    EXPECT_EQ(rec::interfaces()[0].rows.at(1).token, TOKEN_REAR_ADVANCE);
    HUB_unregister_interface(77, nullptr, 0, nullptr);
    EXPECT_TRUE(rec::interfaces().empty());
    EXPECT_EQ(rec::unregister_calls(), 1);
}

TEST_F(RecordingHost, ReportsMisuse) {
    const HostSample s = VEX_allocate_sample_handle(1);
    VEX_release_sample_handle(s);
    // The macro passes only if the statement yields exactly one non-fatal failure containing this
    // text, so a second report from the same call would fail the test.
    EXPECT_NONFATAL_FAILURE(VEX_set_sample_volume(s, 5), "already released");
    EXPECT_NONFATAL_FAILURE(VEX_sample_status(42), "never handed out");
    EXPECT_NONFATAL_FAILURE(VEX_unlock(), "holds no lock");
    VEX_lock();
    // The nested call is reported but adds no level: the single unlock below is enough to leave
    // the lock free.
    EXPECT_NONFATAL_FAILURE(VEX_lock(), "nested");
    EXPECT_NONFATAL_FAILURE(Sleep(1), "while holding the host lock");
    EXPECT_NONFATAL_FAILURE(rec::expect_unlocked("after an entry"), "still held: after an entry");
    VEX_unlock();
    rec::expect_unlocked("after unlock");

    int local = 0;
    EXPECT_NONFATAL_FAILURE(VEX_mem_free_lock(&local), "not memory of VEX_mem_alloc_lock");
    void* block = VEX_mem_alloc_lock(32);
    // A live handle is needed here, as s is already released and would bring a report of its own.
    const HostSample t = VEX_allocate_sample_handle(1);
    VEX_mem_free_lock(block);
    EXPECT_NONFATAL_FAILURE(VEX_mem_free_lock(block), "freed twice");
    EXPECT_NONFATAL_FAILURE(VEX_load_sample_buffer(t, 0, block, 32), "already freed");
    EXPECT_NONFATAL_FAILURE(VEX_load_sample_buffer(t, 2, &local, 4), "no such half");
}

TEST_F(RecordingHost, HostLockExcludesOtherThreads) {
    rec::reset(rec::Script{.log_enabled = false});
    // A plain int on purpose: without mutual exclusion the two threads could lose increments and
    // miss 2 x 2000.
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            VEX_lock();
            ++counter;
            VEX_unlock();
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 4000);
    // Calls are still counted while logging is off.
    EXPECT_EQ(rec::call_count("VEX_lock"), 4000u);
    EXPECT_TRUE(rec::calls().empty());
}

using RecordingHostDeathTest = RecordingHost;

TEST_F(RecordingHostDeathTest, GuardPagesCatchOverruns) {
    // In this style the child re-executes the test binary and runs the test from its start,
    // instead of continuing from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A death test passes when its child dies: first make sure a child can
    // start at all and end as it says (under an emulator without binfmt it
    // cannot, and every death below would pass without testing anything).
    ASSERT_EXIT(std::_Exit(3), ::testing::ExitedWithCode(3), "") << "death tests cannot start a child here";
    // A block's guard lies on one side only, by default after its last byte, so underruns need a
    // second block. The writes to indexes 12 and 0 show that the edge bytes themselves are usable.
    rec::GuardedBlock after(13);
    rec::GuardedBlock before(13, rec::Guard::before);
    after.data()[12] = 1;
    before.data()[0] = 1;
    // Volatile keeps the compiler from dropping the store; the empty pattern accepts any error
    // output.
    EXPECT_DEATH({ static_cast<volatile uint8_t*>(after.data())[13] = 0; }, "");
    EXPECT_DEATH({ static_cast<volatile uint8_t*>(before.data())[-1] = 0; }, "");

    rec::reset(rec::Script{.guard_pages = true});
    auto* host = static_cast<uint8_t*>(VEX_mem_alloc_lock(32768));
    host[0] = 1;
    host[32767] = 1;
    EXPECT_DEATH({ static_cast<volatile uint8_t*>(host)[32768] = 0; }, "");
    VEX_mem_free_lock(host);
    // A freed block stays inaccessible, so a late write dies too.
    EXPECT_DEATH({ static_cast<volatile uint8_t*>(host)[0] = 0; }, "");
}

} // namespace
