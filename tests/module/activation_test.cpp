// Activation and deactivation against scripted hosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "module_fixture.h"
#include "provider/provider_state.h"
#include "spatial/listener.h"
#include "spatial/mixer.h"
#include "spatial/positioning.h"
#include "stream/stream_service.h"

namespace module_test {
namespace {

// Builds the calls expected for one slot's release from the handles and pointers in the record.
// The lock and unlock are part of the list because holds() folds everything between them into one
// run, so a free made outside the hold gives a different set of runs even when the calls
// themselves are the same.
Calls slot_frees(const Sample3D& slot) {
    return {
        "VEX_lock()",
        "VEX_mem_free_lock(" + rec::ptr(slot.front_buffer[0]) + ")",
        "VEX_mem_free_lock(" + rec::ptr(slot.rear_buffer[0]) + ")",
        "VEX_mem_free_lock(" + rec::ptr(slot.front_buffer[1]) + ")",
        "VEX_mem_free_lock(" + rec::ptr(slot.rear_buffer[1]) + ")",
        "VEX_release_sample_handle(" + std::to_string(slot.front_sample) + ")",
        "VEX_release_sample_handle(" + std::to_string(slot.rear_sample) + ")",
        "VEX_unlock()",
    };
}

// Sets the preference without activating. activate_with() asserts that activation succeeds, so a
// test that expects a failure needs this instead.
void set_max_samples(int32_t value) { Z3D_set_provider_preference(TOKEN_MAX_SAMPLES, &value); }

TEST_F(ModuleTest, ActivationWithoutDriverChangesNothing) {
    rec::Script script;
    script.driver_present = false;
    reset_module(script);
    EXPECT_EQ(Z3D_activate(1), Z3D_NOT_READY);
    EXPECT_EQ(rec::calls(), (Calls{"VEX_primary_digital_driver(0)",
                                   "VEX_set_error(\"2D subsystem invalid or uninitialized\")"}));
    // The load-time count is -1, which differs from the 0 left by an activation that asks for no
    // pairs, so this shows that the pool was not even counted.
    EXPECT_EQ(sample_pool.sample_count, -1);
    EXPECT_EQ(rear_advance, 0);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(Z3D_error(), nullptr);
}

TEST_F(ModuleTest, ActivationPreparesEverySlotThenStartsTheTimers) {
    // Set before activation so that the last check of this test can show the flag survives while
    // the rest of the listener gets its initial values.
    Z3D_3D_auto_update_position(Z3D_3D_open_listener(), 1);
    activate_with(1);
    const Sample3D& s = slot(0);
    const Calls calls = rec::calls();
    // Sorted on both sides, so a missing, repeated or extra call fails while the order stays free.
    // One slot costs two host samples and four buffers: two halves for the front and two for the
    // rear.
    EXPECT_EQ(unordered(calls), unordered(Calls{
                                "VEX_primary_digital_driver(0)",
                                "VEX_allocate_sample_handle(1)",
                                "VEX_allocate_sample_handle(1)",
                                "VEX_mem_alloc_lock(32768)",
                                "VEX_mem_alloc_lock(32768)",
                                "VEX_mem_alloc_lock(32768)",
                                "VEX_mem_alloc_lock(32768)",
                                "VEX_register_timer(" + rec::ptr(reinterpret_cast<const void*>(&auto_update_service)) + ")",
                                "VEX_set_timer_period(1, 100000)",
                                "VEX_start_timer(1)",
                                "VEX_register_timer(" + rec::ptr(reinterpret_cast<const void*>(&stream_service)) + ")",
                                "VEX_set_timer_frequency(2, 30)",
                                "VEX_start_timer(2)",
                            }));
    // The orders a rule fixes. The samples come from the driver.
    EXPECT_LT(first_of(calls, "VEX_primary_digital_driver("), first_of(calls, "VEX_allocate_sample_handle("));
    // Every slot prepared before the first timer starts: the timers' callbacks
    // (on the host's timer thread) read every slot.
    const size_t first_start = first_of(calls, "VEX_start_timer(");
    // last_of() gives npos when there is no such call, so a missing allocation fails here too.
    EXPECT_LT(last_of(calls, "VEX_allocate_sample_handle("), first_start);
    EXPECT_LT(last_of(calls, "VEX_mem_alloc_lock("), first_start);
    // Each timer has its period before it starts, or it would run at
    // whatever period the host gives a new timer.
    EXPECT_LT(first_of(calls, "VEX_set_timer_period(1,"), first_of(calls, "VEX_start_timer(1)"));
    EXPECT_LT(first_of(calls, "VEX_set_timer_frequency(2,"), first_of(calls, "VEX_start_timer(2)"));
    EXPECT_EQ(active, 1);
    EXPECT_EQ(rear_advance, 32);
    EXPECT_EQ(sample_pool.sample_count, 1);
    EXPECT_EQ(PROVIDER_query_attribute(TOKEN_MAX_SAMPLES), 1);
    EXPECT_EQ(s.status, SAMPLE_FREE);
    EXPECT_EQ(s.front_sample, 1u);
    EXPECT_EQ(s.rear_sample, 2u);
    EXPECT_EQ(s.buffer_size, 32768);
    const void* buffers[] = {s.front_buffer[0], s.front_buffer[1], s.rear_buffer[0], s.rear_buffer[1]};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(buffers[i], nullptr);
        // Compares each pair of buffers once. Two halves sharing a block would overwrite each
        // other's sound.
        for (int j = 0; j < i; ++j) {
            EXPECT_NE(buffers[i], buffers[j]);
        }
    }
    EXPECT_TRUE(rec::timer(1).started);
    EXPECT_TRUE(rec::timer(2).started);

    float v[12] = {};
    void* l = Z3D_3D_open_listener();
    Z3D_3D_position(l, &v[0], &v[1], &v[2]);
    Z3D_3D_orientation(l, &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]);
    Z3D_3D_velocity(l, &v[9], &v[10], &v[11]);
    // The array holds the position in 0 to 2, the orientation's two vectors (0, 0, 1) and (0, 1,
    // 0) in 3 to 8, and the velocity in 9 to 11. The right axis checked next agrees with them: (0,
    // 1, 0) x (0, 0, 1) = (1, 0, 0).
    EXPECT_EQ(std::vector<float>(v, v + 12), (std::vector<float>{0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(listener.right.x, 1.0f);
    EXPECT_EQ(listener.auto_update, 1) << "activation leaves the listener's flag alone";
}

TEST_F(ModuleTest, ActivationStopsAtTheFirstMissingHostSample) {
    rec::Script script;
    // Seven is odd on purpose. Three pairs take handles 1 to 6, the fourth slot gets 7 for its
    // front, and the eighth request is refused. A slot needs both samples, so 7 goes back and the
    // count stops at 3.
    script.free_2d_samples = 7;
    reset_module(script);
    activate_with(16);
    EXPECT_EQ(sample_pool.sample_count, 3);
    EXPECT_EQ(rec::calls_named("VEX_allocate_sample_handle").size(), 8u);
    EXPECT_EQ(rec::calls_named("VEX_release_sample_handle"), Calls{"VEX_release_sample_handle(7)"});
    EXPECT_EQ(rec::samples_held(), 6);
    // Handles are numbered from 1 in the order asked, front before rear, so slot i holds 2i + 1
    // and 2i + 2.
    EXPECT_EQ(slot(2).front_sample, 5u);
    EXPECT_EQ(slot(2).rear_sample, 6u);
    EXPECT_EQ(PROVIDER_query_attribute(TOKEN_MAX_SAMPLES), 3);
}

TEST_F(ModuleTest, MaximumSamplesBoundsThePairsAsked) {
    struct Case {
        int32_t preference;
        int32_t sample_count;
    };
    // The preference is held between 0 and 64: -5 asks for no pair, and 100 asks for 64 pairs,
    // which makes 128 sample requests and 256 buffers.
    for (const Case c : {Case{0, 0}, Case{-5, 0}, Case{100, 64}, Case{64, 64}}) {
        SCOPED_TRACE(c.preference);
        reset_module();
        activate_with(c.preference);
        EXPECT_EQ(sample_pool.sample_count, c.sample_count);
        EXPECT_EQ(rec::calls_named("VEX_allocate_sample_handle").size(), 2u * static_cast<size_t>(c.sample_count));
        EXPECT_EQ(rec::blocks_held(), 4 * c.sample_count);
        // Having no pairs is not an error: the provider is active and both timers exist, and only
        // the allocation of a 3D sample yields null.
        EXPECT_EQ(active, 1);
        EXPECT_EQ(rec::timers().size(), 2u);
        EXPECT_EQ(Z3D_allocate_3D_sample_handle() == nullptr, c.sample_count == 0);
    }
}

// Whichever of the buffer requests fails, the failed activation leaves the
// host holding nothing of it, and no slot names what was given back.
TEST_F(ModuleTest, BufferFailureGivesEverythingBack) {
    // Three slots make twelve requests, four each. 1, 2 and 4 fail within the first slot, 6 within
    // the second when one complete slot must be undone, and 12 at the very last request.
    for (int32_t fail_at : {1, 2, 4, 6, 12}) {
        SCOPED_TRACE(fail_at);
        rec::Script script;
        script.fail_alloc_at = fail_at;
        reset_module(script);
        set_max_samples(3);

        EXPECT_EQ(Z3D_activate(1), Z3D_NO_BUFFERS);
        EXPECT_EQ(rec::errors(), Calls{"Could not allocate sample streaming buffers"});
        EXPECT_EQ(rec::samples_held(), 0);
        EXPECT_EQ(rec::blocks_held(), 0);
        EXPECT_TRUE(rec::timers().empty());
        EXPECT_EQ(active, 0);
        // The count and rear_advance keep the values this activation gave them. A nonzero count
        // therefore does not mean there are usable slots; active has to be checked, as the refused
        // allocation below shows.
        EXPECT_EQ(sample_pool.sample_count, 3);
        EXPECT_EQ(rear_advance, 32);
        for (const Sample3D& s : sample_pool.records) {
            EXPECT_EQ(s.front_sample, 0u);
            EXPECT_EQ(s.rear_sample, 0u);
            for (int k = 0; k < 2; ++k) {
                EXPECT_EQ(s.front_buffer[k], nullptr);
                EXPECT_EQ(s.rear_buffer[k], nullptr);
            }
        }
        // The request was made in full for the pair that failed.
        EXPECT_EQ(rec::calls_named("VEX_mem_alloc_lock").size() % 2, 0u);
        EXPECT_EQ(Z3D_allocate_3D_sample_handle(), nullptr);
        EXPECT_EQ(Z3D_activate(0), Z3D_NOT_READY);

        // Changes the script in place, without a reset, so the retry starts from the state the
        // failure left. The preference of 3 still holds, giving six samples and twelve blocks.
        rec::script().fail_alloc_at = 0;
        EXPECT_EQ(Z3D_activate(1), Z3D_OK);
        EXPECT_EQ(rec::samples_held(), 6);
        EXPECT_EQ(rec::blocks_held(), 12);
    }
}

TEST_F(ModuleTest, ActivatingTwiceAndDeactivatingTwiceAreRefused) {
    EXPECT_EQ(Z3D_activate(0), Z3D_NOT_READY);
    EXPECT_EQ(rec::calls(), Calls{"VEX_set_error(\"Z3D provider not activated\")"});

    activate_with(2);
    rec::clear_calls();
    // A nonzero value other than 1 is also taken as a request to activate.
    EXPECT_EQ(Z3D_activate(7), Z3D_ALREADY);
    EXPECT_EQ(rec::calls(), Calls{"VEX_set_error(\"Z3D provider already activated\")"});
    EXPECT_EQ(active, 1);

    EXPECT_EQ(Z3D_activate(0), Z3D_OK);
    rec::clear_calls();
    EXPECT_EQ(Z3D_activate(0), Z3D_NOT_READY);
    EXPECT_EQ(rec::calls(), Calls{"VEX_set_error(\"Z3D provider not activated\")"});
    EXPECT_EQ(Z3D_error(), nullptr) << "activation never writes the provider's own text";
}

TEST_F(ModuleTest, DeactivationStopsTimersWaitsThenFreesEverySlot) {
    Sample3D* playing = sample_with_data(16, 4096); // slot 0 of 2
    Z3D_start_3D_sample(playing);
    Z3D_set_3D_position(playing, 3, 0, 4);
    // Copies, not references: deactivation sets the buffer pointers to null, and the expected
    // frees need the old values.
    const Sample3D slot0 = slot(0);
    const Sample3D slot1 = slot(1);
    rec::clear_calls();

    EXPECT_EQ(Z3D_activate(0), Z3D_OK);

    // These five calls stand outside any hold. A callback may need the host lock to finish, so
    // stopping its timer with the lock held could deadlock on a host whose VEX_stop_timer waits
    // for it.
    Calls expected = {
        "VEX_stop_timer(1)", "VEX_release_timer_handle(1)", "VEX_stop_timer(2)", "VEX_release_timer_handle(2)",
        "Sleep(100)",
    };
    for (const Sample3D* s : {&slot0, &slot1}) {
        const Calls frees = slot_frees(*s);
        expected.insert(expected.end(), frees.begin(), frees.end());
    }
    const Calls calls = rec::calls();
    EXPECT_EQ(unordered(calls), unordered(expected));
    // The sorted comparison above fixes which calls are made; this one fixes which of them share a
    // hold, one hold for each slot.
    EXPECT_EQ(holds(calls), holds(expected));
    // Nothing a callback reads is freed before every timer is released and
    // the callbacks already in the module have left it (docs/abi.md, Timers:
    // no new call once the release has returned; deactivation waits for the
    // ones in flight).
    const size_t first_free = std::min(first_of(calls, "VEX_mem_free_lock("), first_of(calls, "VEX_release_sample_handle("));
    EXPECT_LT(last_of(calls, "VEX_release_timer_handle("), first_free);
    EXPECT_LT(last_of(calls, "VEX_release_timer_handle("), first_of(calls, "Sleep("));
    EXPECT_LT(first_of(calls, "Sleep("), first_free);
    EXPECT_EQ(rec::samples_held(), 0);
    EXPECT_EQ(rec::blocks_held(), 0);
    EXPECT_TRUE(rec::timer(1).released);
    EXPECT_TRUE(rec::timer(2).released);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(sample_pool.sample_count, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(slot(i).status, SAMPLE_FREE);
        EXPECT_EQ(slot(i).has_data, 0);
        EXPECT_EQ(slot(i).front_buffer[0], nullptr);
        EXPECT_EQ(slot(i).rear_buffer[1], nullptr);
    }
    // The record keeps everything else.
    EXPECT_EQ(slot(0).data, slot0.data);
    EXPECT_EQ(slot(0).length, 4096u);
    EXPECT_EQ(slot(0).position.z, 4.0f);
    // The number of a released host sample stays in the record, unlike after a failed activation,
    // which zeroes it. Entries must not take a nonzero handle as proof that the sample is still
    // held.
    EXPECT_EQ(slot(0).front_sample, 1u);
}

TEST_F(ModuleTest, NothingReachesReleasedHostSamplesAfterDeactivation) {
    Sample3D* sample = sample_with_data(16, 4096);
    Z3D_start_3D_sample(sample);
    ASSERT_EQ(Z3D_activate(0), Z3D_OK);
    rec::clear_calls();

    // The old pointer still names a record in the pool, so an application may go on passing it.
    // Each of these entries has to return without a host call.
    Z3D_set_3D_position(sample, 1, 2, 3);
    Z3D_set_3D_velocity_vector(sample, 0.1f, 0, 0);
    Z3D_set_3D_velocity(sample, 1, 0, 0, 0.5f);
    Z3D_3D_update_position(sample, 100);
    Z3D_set_3D_position(Z3D_3D_open_listener(), 5, 0, 0);
    Z3D_set_3D_sample_volume(sample, 60);
    Z3D_start_3D_sample(sample);
    EXPECT_EQ(Z3D_allocate_3D_sample_handle(), nullptr);
    EXPECT_TRUE(rec::calls().empty());
    EXPECT_EQ(Z3D_3D_sample_status(sample), SAMPLE_FREE);
}

TEST_F(ModuleTest, ReactivationPreparesNewPairsAndClearsTheSlotsAgain) {
    // Three pairs first and two later, so that slot 2 lies beyond the second activation's count.
    activate_with(3);
    Sample3D* before = sample_with_data(16, 4096);
    Z3D_start_3D_sample(before);
    Z3D_set_3D_position(before, 3, 0, 4);
    ASSERT_EQ(Z3D_activate(0), Z3D_OK);
    const Sample3D old_slot2 = slot(2);

    activate_with(2);
    EXPECT_EQ(sample_pool.sample_count, 2);
    // The first activation used handles 1 to 6, so the new pairs are 7 and 8 for slot 0, and 9 and
    // 10 for slot 1.
    EXPECT_EQ(slot(0).front_sample, 7u);
    EXPECT_EQ(slot(1).rear_sample, 10u);
    EXPECT_EQ(rec::samples_held(), 4);
    EXPECT_EQ(rec::blocks_held(), 8);
    EXPECT_EQ(Z3D_3D_sample_status(before), SAMPLE_FREE);
    EXPECT_EQ(before->has_data, 0);
    EXPECT_EQ(before->data, nullptr);
    EXPECT_EQ(before->position.z, 0.0f) << "the whole record is cleared";
    EXPECT_EQ(std::memcmp(&slot(2), &old_slot2, sizeof old_slot2), 0) << "a slot beyond the count is not visited";

    rec::clear_calls();
    Z3D_set_3D_position(before, 1, 1, 1);
    EXPECT_TRUE(rec::calls().empty());
    EXPECT_EQ(Z3D_allocate_3D_sample_handle(), before);
}

TEST_F(ModuleTest, AllocationNeedsAnActiveProvider) {
    EXPECT_EQ(Z3D_allocate_3D_sample_handle(), nullptr);
    activate_with(2);
    void* first = Z3D_allocate_3D_sample_handle();
    EXPECT_EQ(first, &slot(0));
    ASSERT_EQ(Z3D_activate(0), Z3D_OK);
    EXPECT_EQ(Z3D_allocate_3D_sample_handle(), nullptr);
    // The refused allocation must not mark the next slot as taken.
    EXPECT_EQ(slot(1).status, SAMPLE_FREE);
}

} // namespace
} // namespace module_test
