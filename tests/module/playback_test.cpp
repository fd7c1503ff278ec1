// Playback control: the state table of the five playback entries, the
// status entry around the drain time, and the stream lock that keeps a
// stream tick from feeding a pair that an entry has just changed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "module_fixture.h"
#include "provider/module_locks.h"
#include "stream/stream_service.h"

namespace module_test {
namespace {

// Halt of the pair of slot 0 (host samples 1 and 2) holding 16-bit data.
const Calls HALT = {
    "VEX_lock()",
    "VEX_end_sample(1)",
    "VEX_end_sample(2)",
    "VEX_unlock()",
    "VEX_init_sample(1)",
    "VEX_init_sample(2)",
    "VEX_set_sample_type(1, 3, 1)",
    "VEX_set_sample_type(2, 3, 1)",
    "VEX_set_sample_playback_rate(1, 22050)",
    "VEX_set_sample_playback_rate(2, 22050)",
};
// Spatialization of a done sample at the listener's position.
const Calls SPATIALIZE = {
    "VEX_lock()",
    "VEX_set_sample_volume(2, 126)",
    "VEX_set_sample_volume(1, 126)",
    "VEX_set_sample_pan(1, 64)",
    "VEX_unlock()",
};
const Calls STOP = {"VEX_lock()", "VEX_stop_sample(1)", "VEX_stop_sample(2)", "VEX_unlock()"};
const Calls RESUME = {"VEX_lock()", "VEX_resume_sample(1)", "VEX_resume_sample(2)", "VEX_unlock()"};

// The first list is taken by value and grows as a copy, so HALT can be joined with SPATIALIZE and
// still serve unchanged as the expected log of end and release.
Calls concat(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

enum class Entry { start, stop, resume, end, release };
enum class Data { present, empty, null_pointer };

void call(Entry entry, void* handle) {
    switch (entry) {
    case Entry::start: Z3D_start_3D_sample(handle); break;
    case Entry::stop: Z3D_stop_3D_sample(handle); break;
    case Entry::resume: Z3D_resume_3D_sample(handle); break;
    case Entry::end: Z3D_end_3D_sample(handle); break;
    case Entry::release: Z3D_release_3D_sample_handle(handle); break;
    }
}

// A sample of slot 0 in `status`, with or without data, its offset and
// end-pass count set to markers, and the host's log cleared.
Sample3D* sample_in(int32_t status, Data data) {
    Sample3D* sample = sample_with_data(16, 4096);
    if (data != Data::present) {
        SampleDataInfo info = pcm_info(16, 4096);
        if (data == Data::empty) {
            info.size = 0;
        } else {
            info.data = nullptr;
        }
        // This description replaces the one given above. It is accepted with size 0 or a null
        // pointer, so the record counts as having data although a start will refuse it.
        EXPECT_EQ(Z3D_set_3D_sample_data(sample, &info), 1);
    }
    // A stopped sample has to pass through playing, because a stop on a done sample leaves it
    // done. Missing data cannot be combined with playing or stopped here: the start would be
    // refused and the status check below would fail.
    if (status == SAMPLE_PLAYING || status == SAMPLE_STOPPED) {
        Z3D_start_3D_sample(sample);
    }
    if (status == SAMPLE_STOPPED) {
        Z3D_stop_3D_sample(sample);
    }
    if (status == SAMPLE_FREE) {
        Z3D_release_3D_sample_handle(sample);
    }
    EXPECT_EQ(sample->status, status);
    // Both markers are nonzero and written after the entries above have run, so a later 0 shows a
    // reset and a surviving 4 or 3 shows that the entry left the field alone.
    sample->offset = 4;
    sample->end_passes = 3;
    rec::clear_calls();
    return sample;
}

struct Transition {
    const char* name;
    int32_t from;
    Entry entry;
    Data data;
    int32_t to;
    Calls calls;
    uint32_t offset_after;
    int32_t end_passes_after;
};

TEST_F(ModuleTest, PlaybackEntriesFollowTheStateTable) {
    const Calls none;
    const Calls start = concat(HALT, SPATIALIZE);
    // Start sets both the offset and the end-pass count back to 0, end and release clear the count
    // but keep offset 4, and stop and resume keep 4 and 3. A refused entry has an empty log and
    // keeps both markers. Resume is accepted from done as well and keeps the offset there, so it
    // is not the same as a start.
    const Transition table[] = {
        {"start done", SAMPLE_DONE, Entry::start, Data::present, SAMPLE_PLAYING, start, 0, 0},
        {"start playing", SAMPLE_PLAYING, Entry::start, Data::present, SAMPLE_PLAYING, start, 0, 0},
        {"start stopped", SAMPLE_STOPPED, Entry::start, Data::present, SAMPLE_PLAYING, start, 0, 0},
        {"start without length", SAMPLE_DONE, Entry::start, Data::empty, SAMPLE_DONE, none, 4, 3},
        {"start without data", SAMPLE_DONE, Entry::start, Data::null_pointer, SAMPLE_DONE, none, 4, 3},
        {"stop playing", SAMPLE_PLAYING, Entry::stop, Data::present, SAMPLE_STOPPED, STOP, 4, 3},
        {"stop done", SAMPLE_DONE, Entry::stop, Data::present, SAMPLE_DONE, none, 4, 3},
        {"stop stopped", SAMPLE_STOPPED, Entry::stop, Data::present, SAMPLE_STOPPED, none, 4, 3},
        {"resume done", SAMPLE_DONE, Entry::resume, Data::present, SAMPLE_PLAYING, RESUME, 4, 3},
        {"resume stopped", SAMPLE_STOPPED, Entry::resume, Data::present, SAMPLE_PLAYING, RESUME, 4, 3},
        {"resume without length", SAMPLE_DONE, Entry::resume, Data::empty, SAMPLE_DONE, none, 4, 3},
        {"resume without data", SAMPLE_DONE, Entry::resume, Data::null_pointer, SAMPLE_DONE, none, 4, 3},
        {"resume playing", SAMPLE_PLAYING, Entry::resume, Data::present, SAMPLE_PLAYING, none, 4, 3},
        {"end done", SAMPLE_DONE, Entry::end, Data::present, SAMPLE_DONE, HALT, 4, 0},
        {"end playing", SAMPLE_PLAYING, Entry::end, Data::present, SAMPLE_DONE, HALT, 4, 0},
        {"end stopped", SAMPLE_STOPPED, Entry::end, Data::present, SAMPLE_DONE, HALT, 4, 0},
        {"release done", SAMPLE_DONE, Entry::release, Data::present, SAMPLE_FREE, HALT, 4, 0},
        {"release playing", SAMPLE_PLAYING, Entry::release, Data::present, SAMPLE_FREE, HALT, 4, 0},
        {"release stopped", SAMPLE_STOPPED, Entry::release, Data::present, SAMPLE_FREE, HALT, 4, 0},
        {"start free", SAMPLE_FREE, Entry::start, Data::present, SAMPLE_FREE, none, 4, 3},
        {"stop free", SAMPLE_FREE, Entry::stop, Data::present, SAMPLE_FREE, none, 4, 3},
        {"resume free", SAMPLE_FREE, Entry::resume, Data::present, SAMPLE_FREE, none, 4, 3},
        {"end free", SAMPLE_FREE, Entry::end, Data::present, SAMPLE_FREE, none, 4, 3},
        {"release free", SAMPLE_FREE, Entry::release, Data::present, SAMPLE_FREE, none, 4, 3},
    };
    for (const Transition& t : table) {
        SCOPED_TRACE(t.name);
        // Rebuilding the module for each row puts the sample in slot 0 with host samples 1 and 2,
        // which the fixed call lists above depend on.
        reset_module();
        Sample3D* sample = sample_in(t.from, t.data);
        ASSERT_NE(sample, nullptr);
        // The chained assignment writes the marker into the record and keeps the same value for
        // the comparison after the call; these two fields must survive all five entries.
        const uint32_t drain_time = sample->drain_time = 1234;
        const int32_t loop_count = sample->loop_count = 3;

        call(t.entry, sample);

        EXPECT_EQ(rec::calls(), t.calls);
        EXPECT_EQ(sample->status, t.to);
        EXPECT_EQ(sample->offset, t.offset_after);
        EXPECT_EQ(sample->end_passes, t.end_passes_after);
        EXPECT_EQ(sample->drain_time, drain_time);
        EXPECT_EQ(sample->loop_count, loop_count);
        // Holds for the rows without usable data and after a release too: the flag tells that a
        // description was accepted, not that there are bytes to play.
        EXPECT_EQ(sample->has_data, 1);
        rec::expect_unlocked(t.name);
    }
}

TEST_F(ModuleTest, StatusReportsDoneOnceTheQueuedAudioHasPlayedOut) {
    struct Case {
        const char* name;
        int32_t status;
        uint32_t offset;
        uint32_t length;
        uint32_t drain_time;
        uint32_t now;
        int32_t expected;
        bool reads_clock;
    };
    // The clock is read when a playing sample has its offset at the end of a nonzero length. Then
    // the sample is done once now >= drain time: 4999 against 5000 is still playing, 5000 is done.
    // With a drain time of 0xFFFFFFF0 and a clock of 5, unsigned order says playing.
    const Case cases[] = {
        {"before the drain time", SAMPLE_PLAYING, 4096, 4096, 5000, 4999, SAMPLE_PLAYING, true},
        {"at the drain time", SAMPLE_PLAYING, 4096, 4096, 5000, 5000, SAMPLE_DONE, true},
        {"after the drain time", SAMPLE_PLAYING, 4096, 4096, 5000, 9000, SAMPLE_DONE, true},
        // The clock's wrap is not treated specially: plain unsigned order.
        {"clock wrapped below", SAMPLE_PLAYING, 4096, 4096, 0xFFFFFFF0u, 5, SAMPLE_PLAYING, true},
        {"drain time wrapped", SAMPLE_PLAYING, 4096, 4096, 10, 0xFFFFFFF0u, SAMPLE_DONE, true},
        {"not at the end", SAMPLE_PLAYING, 2048, 4096, 0, 9000, SAMPLE_PLAYING, false},
        {"just started", SAMPLE_PLAYING, 0, 0, 0, 9000, SAMPLE_PLAYING, false},
        {"stopped at the end", SAMPLE_STOPPED, 4096, 4096, 0, 9000, SAMPLE_STOPPED, false},
        {"done", SAMPLE_DONE, 4096, 4096, 0, 9000, SAMPLE_DONE, false},
        {"free", SAMPLE_FREE, 4096, 4096, 0, 9000, SAMPLE_FREE, false},
    };
    activate_with(1);
    // The fields are written straight into an unallocated record, which lets a case combine
    // status, offset and length without driving the pair there.
    Sample3D& sample = slot(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sample.status = c.status;
        sample.offset = c.offset;
        sample.length = c.length;
        sample.drain_time = c.drain_time;
        rec::set_time(c.now);
        rec::clear_calls();

        EXPECT_EQ(Z3D_3D_sample_status(&sample), c.expected);
        EXPECT_EQ(rec::calls(), c.reads_clock ? Calls{"timeGetTime()"} : Calls{});
        // The query reports done without storing it: the record stays playing after the drain time
        // has passed.
        EXPECT_EQ(sample.status, c.status);
    }
}

TEST_F(ModuleTest, StatusOfAHandleThatIsNoSampleIsFree) {
    // A single int holding the sample tag is shorter than a record, so a tag match alone must not
    // lead to a read of the status field.
    int32_t foreign = OBJECT_SAMPLE;
    EXPECT_EQ(Z3D_3D_sample_status(nullptr), SAMPLE_FREE);
    EXPECT_EQ(Z3D_3D_sample_status(&foreign), SAMPLE_FREE);
    EXPECT_TRUE(rec::calls().empty());
}

// A stream tick asks the host for free halves, waits for the rear without
// the stream lock, and may meet an entry that changes the record meanwhile.
// Such a tick must then neither fill nor load, even when the record is
// playing again by the time it looks.
TEST_F(ModuleTest, EntriesDuringATicksWaitKeepItFromFeedingThePair) {
    struct Case {
        const char* name;
        void (*during_wait)(Sample3D*);
        bool feeds;
    };
    // In each case but the first an entry intervenes and leaves the sample playing again, so a
    // tick that compared just the status would see no change.
    const Case cases[] = {
        {"nothing happens", [](Sample3D*) {}, true},
        {"restart", [](Sample3D* s) { Z3D_start_3D_sample(s); }, false},
        {"stop and resume", [](Sample3D* s) { Z3D_stop_3D_sample(s); Z3D_resume_3D_sample(s); }, false},
        {"new data and start",
         [](Sample3D* s) {
             const SampleDataInfo info = pcm_info(16, 4096);
             Z3D_set_3D_sample_data(s, &info);
             Z3D_start_3D_sample(s);
         },
         false},
        {"end and resume", [](Sample3D* s) { Z3D_end_3D_sample(s); Z3D_resume_3D_sample(s); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_module();
        Sample3D* sample = sample_with_data(16, 4096);
        Z3D_start_3D_sample(sample);
        rec::set_buffer_ready(sample->front_sample, {0}, -1);
        rec::set_buffer_ready(sample->rear_sample, {1}, 0); // the rear is late once
        bool hooked = false;
        rec::on_sleep([&](uint32_t) {
            if (!hooked) {
                hooked = true;
                c.during_wait(sample);
            }
        });
        const size_t mark = rec::mark();
        // The tick runs on this thread, so the sleep hook calls the entry in the middle of the
        // tick without depending on timing.
        stream_service(0);
        // The hook refers to locals of this loop round and has to be removed before they go.
        rec::on_sleep(nullptr);
        size_t loads = 0;
        for (const std::string& line : rec::calls_since(mark)) {
            loads += line.rfind("VEX_load_sample_buffer(", 0) == 0 ? 1 : 0;
        }
        // Without this check a tick that returned before its wait would also show 0 loads and
        // pass. The undisturbed case expects 2, one load for each host sample of the pair.
        EXPECT_TRUE(hooked);
        EXPECT_EQ(loads, c.feeds ? 2u : 0u);
    }
}

// The caller's thread drives a sample through its states while the timer
// thread keeps ticking; the recording host fails the test on any load into
// a pair that was released, and the thread sanitizer on any unguarded race.
TEST_F(ModuleTest, PlaybackEntriesAndStreamTicksRunSideBySide) {
    rec::Script script;
    script.buffer_ready_default = 0;
    // Host calls are still counted with the log off, and those counts are what the loop condition
    // and the final check read.
    script.log_enabled = false;
    reset_module(script);
    Sample3D* sample = sample_with_data(16, 1 << 15);
    std::atomic<bool> done{false};
    // Nothing between here and the join may leave the test early: a std::thread destroyed while
    // joinable ends the process, and the thread reads locals of this test.
    std::thread timer([&] {
        while (!done.load()) {
            stream_service(0);
        }
    });
    // At least 300 rounds, and on until the timer thread has fed some of them.
    for (int i = 0; i < 300 || (rec::call_count("VEX_load_sample_buffer") < 20 && i < 1000000); ++i) {
        // Rounds stop after 300 if 20 loads have been seen; otherwise they go on up to the limit
        // of 1000000, so a timer thread that does not feed makes the final check fail instead of
        // hanging the test.
        Z3D_start_3D_sample(sample);
        std::this_thread::yield();
        Z3D_stop_3D_sample(sample);
        Z3D_resume_3D_sample(sample);
        std::this_thread::yield();
        Z3D_set_3D_sample_offset(sample, 128);
        Z3D_set_3D_sample_loop_block(sample, 64, -1);
        if (i % 50 == 0) {
            // New data arrives in rounds 0, 50, 100 and so on, while a tick may be reading the
            // same bytes; they are written once, so that sharing is no race.
            const SampleDataInfo info = pcm_info(16, 1 << 15);
            Z3D_set_3D_sample_data(sample, &info);
        }
        Z3D_end_3D_sample(sample);
    }
    done.store(true);
    timer.join();
    EXPECT_GE(rec::call_count("VEX_load_sample_buffer"), 20u);
}

} // namespace
} // namespace module_test
