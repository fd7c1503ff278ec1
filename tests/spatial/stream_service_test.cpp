/*
 * Checks single ticks of stream_service against the recorded host calls. A tick walks the slots
 * below sample_count and asks the front sample of a playing record for its free half, then polls
 * the rear until it names the same half, sleeping 1 ms after each mismatch. The fill comes after
 * that wait, followed by the rear load and the front load. The tests script the host's answers and
 * use the sleeps to change state in mid-tick.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "spatial_fixture.h"
#include "stream/stream_service.h"

namespace spatial_test {
namespace {

// The text includes the buffer address, so a comparison tells rear from front and one half from
// the other. The size stays 32768 however short the data is.
std::string load(HostSample h, int half, const void* memory) {
    return "VEX_load_sample_buffer(" + std::to_string(h) + ", " + std::to_string(half) + ", " + rec::ptr(memory) +
           ", 32768)";
}

class StreamService : public SpatialTest {
protected:
    // The base set-up must come first, since it empties the pool. The pattern runs 1, 8, 15 and
    // on, modulo 256, so neighbouring bytes differ and a shift by one is noticed.
    void SetUp() override {
        SpatialTest::SetUp();
        for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    }

    Sample3D& playing(int32_t slot) {
        Sample3D& s = add_sample(slot, {0, 0, 10}, SAMPLE_PLAYING);
        s.data = data;
        s.length = sizeof data;
        return s;
    }

    // The front half after a fill: every source byte of the stretch twice.
    bool front_holds_data(const Sample3D& s, int half) const {
        // Source byte i lands at 2i and 2i + 1, so the 1000 bytes take up the first 2000; the rest
        // of the half is not compared.
        const auto* f = static_cast<const uint8_t*>(s.front_buffer[half]);
        for (size_t i = 0; i < sizeof data; ++i) {
            if (f[2 * i] != data[i] || f[2 * i + 1] != data[i]) return false;
        }
        return true;
    }

    uint8_t data[1000] = {};
};

// Slot 0 is playing and the host would report a free half, so the count alone keeps the tick from
// asking.
TEST_F(StreamService, NothingBeforeActivationOrWithoutSlots) {
    playing(0);
    rec::script().buffer_ready_default = 0;
    for (int32_t count : {-1, 0}) {
        sample_pool.sample_count = count;
        stream_service(0);
    }
    EXPECT_TRUE(rec::calls().empty());
}

TEST_F(StreamService, OnlyPlayingRecordsAreQueried) {
    rec::script().buffer_ready_default = 0;
    for (int32_t slot = 0; slot < 3; ++slot) {
        Sample3D& s = playing(slot);
        s.status = slot == 0 ? SAMPLE_DONE : slot == 1 ? SAMPLE_STOPPED : SAMPLE_FREE;
    }
    stream_service(0);
    EXPECT_TRUE(rec::calls().empty());
}

// Only 0 and 1 name a half. After the answers tried here the rear is not even asked, and the data
// position stays put.
TEST_F(StreamService, FrontWithoutFreeHalfSkipsTheRecord) {
    Sample3D& s = playing(0);
    for (int32_t answer : {-1, 2, -7}) {
        rec::clear_calls();
        rec::set_buffer_ready(s.front_sample, {answer}, -1);
        stream_service(0);
        EXPECT_EQ(rec::calls(), (Calls{ready(s.front_sample)})) << answer;
    }
    EXPECT_EQ(s.offset, 0u);
}

TEST_F(StreamService, RearInStepFillsThenLoadsRearThenFront) {
    Sample3D& s = playing(0);
    rec::set_buffer_ready(s.front_sample, {1}, -1);
    rec::set_buffer_ready(s.rear_sample, {1}, -1);
    stream_service(0);
    EXPECT_EQ(rec::calls_named("VEX_sample_buffer_ready"), (Calls{ready(s.front_sample), ready(s.rear_sample)}));
    EXPECT_EQ(rec::calls_named("VEX_load_sample_buffer"),
              (Calls{load(s.rear_sample, 1, s.rear_buffer[1]), load(s.front_sample, 1, s.front_buffer[1])}));
    EXPECT_EQ(rec::sleep_count(), 0);
    EXPECT_EQ(s.offset, sizeof data);
    // What was loaded is this tick's fill.
    EXPECT_TRUE(front_holds_data(s, 1));
    const auto& loaded = rec::sample2d(s.front_sample).loaded_bytes;
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(std::memcmp(loaded[0].data(), s.front_buffer[1], STREAM_BUFFER_SIZE), 0);
    const auto& rear_loaded = rec::sample2d(s.rear_sample).loaded_bytes;
    ASSERT_EQ(rear_loaded.size(), 1u);
    // With rear_advance at 32 this is source byte 64: 64 * 7 + 1 = 449, stored as 193.
    EXPECT_EQ(rear_loaded[0][0], data[2 * rear_advance]); // the rear leads by 2 x rear_advance bytes
    EXPECT_EQ(std::memcmp(rear_loaded[0].data(), s.rear_buffer[1], STREAM_BUFFER_SIZE), 0);
}

// The front names half 0 and the rear answers -1, 1, then 0: one front and three rear queries,
// with a sleep after each of the two mismatches.
TEST_F(StreamService, RearCatchingUpLateStopsWaiting) {
    Sample3D& s = playing(0);
    rec::set_buffer_ready(s.front_sample, {0}, -1);
    rec::set_buffer_ready(s.rear_sample, {-1, 1, 0}, -1);
    stream_service(0);
    EXPECT_EQ(rec::calls_named("VEX_sample_buffer_ready").size(), 4u);
    EXPECT_EQ(rec::sleep_count(), 2);
    EXPECT_EQ(rec::calls_named("Sleep"), (Calls{sleep1(), sleep1()}));
    EXPECT_EQ(rec::calls_named("VEX_load_sample_buffer"),
              (Calls{load(s.rear_sample, 0, s.rear_buffer[0]), load(s.front_sample, 0, s.front_buffer[0])}));
}

// The rear keeps answering 0 while the front wants 1. After 100 rear queries, each followed by a
// sleep, the tick stops waiting and loads the rear half that was named.
TEST_F(StreamService, RearOnTheOtherHalfLoadsItsOwnHalfAfterOneHundredQueries) {
    Sample3D& s = playing(0);
    rec::set_buffer_ready(s.front_sample, {1}, -1);
    rec::set_buffer_ready(s.rear_sample, {}, 0);
    stream_service(0);
    EXPECT_EQ(rec::calls_named("VEX_sample_buffer_ready").size(), 101u);
    EXPECT_EQ(rec::sleep_count(), 100);
    EXPECT_EQ(rec::slept_ms(), 100u);
    EXPECT_TRUE(front_holds_data(s, 1));
    EXPECT_EQ(rec::calls_named("VEX_load_sample_buffer"),
              (Calls{load(s.rear_sample, 0, s.rear_buffer[0]), load(s.front_sample, 1, s.front_buffer[1])}));
    // The last call of the tick is the front load; the fill came before both.
    EXPECT_EQ(rec::calls().back(), load(s.front_sample, 1, s.front_buffer[1]));
}

TEST_F(StreamService, RearNeverReadyLeavesOutTheRearLoad) {
    Sample3D& s = playing(0);
    for (int32_t rear_answer : {-1, 5}) {
        rec::clear_calls();
        // The previous round used up the data, so the record is put back to its start.
        s.offset = 0;
        s.end_passes = 0;
        rec::set_buffer_ready(s.front_sample, {0}, -1);
        rec::set_buffer_ready(s.rear_sample, {}, rear_answer);
        stream_service(0);
        EXPECT_EQ(rec::calls_named("VEX_sample_buffer_ready").size(), 101u) << rear_answer;
        EXPECT_EQ(s.offset, sizeof data) << rear_answer;
        EXPECT_EQ(rec::calls_named("VEX_load_sample_buffer"), (Calls{load(s.front_sample, 0, s.front_buffer[0])}))
            << rear_answer;
    }
}

// The rear answers 1 once and 0 from then on, so a second query would find it in step and let the
// fill go ahead. An offset of 0 and no loads therefore show that the change made during the sleep
// stopped the tick.
TEST_F(StreamService, EntryDuringTheWaitCancelsTheFill) {
    struct Change {
        const char* name;
        void (*apply)(Sample3D&, int32_t slot);
    };
    const Change changes[] = {
        {"made_done", [](Sample3D& s, int32_t) { s.status = SAMPLE_DONE; }},
        {"generation_bumped",
         [](Sample3D& s, int32_t) {
             // This runs inside the tick's sleep and std::mutex is not recursive, so the tick must
             // not hold stream_lock while it sleeps.
             std::lock_guard<std::mutex> hold(stream_lock);
             bump_generation(s);
         }},
        {"deactivation_began", [](Sample3D&, int32_t) { close_callbacks(); }},
    };
    for (const Change& change : changes) {
        open_callbacks();
        Sample3D& s = playing(0);
        rec::set_buffer_ready(s.front_sample, {0}, -1);
        rec::set_buffer_ready(s.rear_sample, {1}, 0);
        rec::on_sleep([&](uint32_t) { change.apply(s, 0); });
        stream_service(0);
        // The hook refers to this round's change and must not outlive it.
        rec::on_sleep(nullptr);
        EXPECT_EQ(s.offset, 0u) << change.name;
        EXPECT_EQ(s.end_passes, 0) << change.name;
        EXPECT_TRUE(rec::calls_named("VEX_load_sample_buffer").empty()) << change.name;
        // The tick looks again right after the wait, before it asks the
        // rear once more.
        EXPECT_EQ(rec::calls_named("VEX_sample_buffer_ready").size(), 2u) << change.name;
    }
}

// Slot 0 is out of step once, and that sleep shrinks the pool to one slot. Slot 0 still finishes,
// but slot 1 must not be reached, as it would be with a count read once per tick.
TEST_F(StreamService, SampleCountIsReadBeforeEverySlot) {
    Sample3D& a = playing(0);
    Sample3D& b = playing(1);
    rec::set_buffer_ready(a.front_sample, {0}, -1);
    rec::set_buffer_ready(a.rear_sample, {1, 0}, -1);
    rec::set_buffer_ready(b.front_sample, {0}, -1);
    rec::on_sleep([](uint32_t) { sample_pool.sample_count = 1; });
    stream_service(0);
    rec::on_sleep(nullptr);
    EXPECT_TRUE(rec::calls_named("VEX_sample_buffer_ready(" + std::to_string(b.front_sample) + ")").empty());
    EXPECT_EQ(a.offset, sizeof data);

    // Both slots in order once the pool covers them again.
    sample_pool.sample_count = 2;
    a.offset = 0;
    rec::clear_calls();
    rec::set_buffer_ready(a.front_sample, {0}, -1);
    rec::set_buffer_ready(a.rear_sample, {0}, -1);
    rec::set_buffer_ready(b.front_sample, {1}, -1);
    rec::set_buffer_ready(b.rear_sample, {1}, -1);
    stream_service(0);
    EXPECT_EQ(rec::calls_named("VEX_load_sample_buffer"),
              (Calls{load(a.rear_sample, 0, a.rear_buffer[0]), load(a.front_sample, 0, a.front_buffer[0]),
                     load(b.rear_sample, 1, b.rear_buffer[1]), load(b.front_sample, 1, b.front_buffer[1])}));
}

// The data is already spent, and one more fill at end_passes 5 makes the record done. Both samples
// still receive that fill; the next tick passes the record over without a query.
TEST_F(StreamService, FillThatEndsTheRecordIsStillLoadedThenFeedingStops) {
    Sample3D& s = playing(0);
    s.offset = s.length;
    s.end_passes = 5;
    rec::script().buffer_ready_default = 0;
    stream_service(0);
    EXPECT_EQ(s.status, SAMPLE_DONE);
    EXPECT_EQ(rec::calls_named("VEX_load_sample_buffer").size(), 2u);

    rec::clear_calls();
    stream_service(0);
    EXPECT_TRUE(rec::calls().empty());
}

} // namespace
} // namespace spatial_test
