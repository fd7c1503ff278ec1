// Allocation, defaults and the playing count of the sample pool.
#include <bit>
#include <cstring>

#include "foundation_fixture.h"

namespace {

using foundation::Foundation;

class SamplePoolTest : public Foundation {
protected:
    // What an activation leaves behind: `count` prepared, free slots.
    void prepare(int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            sample_pool.records[i].status = SAMPLE_FREE;
        }
        sample_pool.sample_count = count;
        active = 1;
    }
    static Sample3D* slot(int32_t i) { return &sample_pool.records[i]; }
};

TEST_F(SamplePoolTest, NothingIsHandedOutWithoutPreparedFreeSlots) {
    // Never activated.
    EXPECT_EQ(Z3D_allocate_3D_sample_handle(), nullptr);
    EXPECT_EQ(Z3D_active_3D_sample_count(), 0);

    // Activated, but no host samples were obtained.
    prepare(0);
    EXPECT_EQ(Z3D_allocate_3D_sample_handle(), nullptr);
    EXPECT_EQ(Z3D_active_3D_sample_count(), 0);

    // Prepared slots, but the provider is no longer active: their host
    // samples may already be given back.
    prepare(3);
    active = 0;
    EXPECT_EQ(Z3D_allocate_3D_sample_handle(), nullptr);
    EXPECT_EQ(slot(0)->status, SAMPLE_FREE);
    EXPECT_TRUE(rec::calls().empty());
}

TEST_F(SamplePoolTest, HandsOutTheLowestFreeSlotWithinSampleCount) {
    prepare(5);
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(Z3D_allocate_3D_sample_handle(), slot(i));
    }
    slot(1)->status = SAMPLE_FREE;
    EXPECT_EQ(Z3D_allocate_3D_sample_handle(), slot(1));
    EXPECT_EQ(Z3D_allocate_3D_sample_handle(), slot(4));
    // All sample_count slots are taken; the rest of the table is not used.
    slot(5)->status = SAMPLE_FREE;
    EXPECT_EQ(Z3D_allocate_3D_sample_handle(), nullptr);
}

TEST_F(SamplePoolTest, AllocationGivesDefaultsAndKeepsThePreviousUsersFields) {
    rec::script().default_volume = 93;
    prepare(1);
    Sample3D& s = *slot(0);
    std::memset(&s, 0x5A, sizeof s);
    s.status = SAMPLE_FREE;
    const Sample3D before = s;

    ASSERT_EQ(Z3D_allocate_3D_sample_handle(), &s);
    EXPECT_EQ(rec::calls(), std::vector<std::string>{"VEX_get_preference(2)"});

    EXPECT_EQ(s.kind, OBJECT_SAMPLE);
    EXPECT_EQ(s.status, SAMPLE_DONE);
    EXPECT_EQ(s.has_data, 0);
    EXPECT_EQ(s.doppler_active, 0);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(s.offset, 0u);
    EXPECT_EQ(s.end_passes, 0);
    EXPECT_EQ(s.loop_count, 1);
    EXPECT_EQ(s.loop_start, 0);
    EXPECT_EQ(s.loop_end, -1);
    EXPECT_EQ(s.auto_update, 0);
    EXPECT_EQ(s.volume, 93);
    EXPECT_EQ(s.playback_rate, 22050);
    EXPECT_EQ(std::bit_cast<uint32_t>(s.effect_volume), 0x00000000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(s.reflect_time), 0x3CF5C28Fu);
    EXPECT_EQ(std::bit_cast<uint32_t>(s.decay_time), 0x3FBF1AA0u);

    // Kept: what the slot's previous user or the activation left there.
    EXPECT_EQ(s.bytes_per_sample, before.bytes_per_sample);
    EXPECT_EQ(std::memcmp(&s.position, &before.position, sizeof s.position), 0);
    EXPECT_EQ(std::memcmp(&s.face, &before.face, 3 * sizeof(Vec3)), 0); // face, up, velocity
    EXPECT_EQ(std::memcmp(&s.max_distance, &before.max_distance, 4 * sizeof(float)), 0);
    EXPECT_EQ(s.front_sample, before.front_sample);
    EXPECT_EQ(s.rear_sample, before.rear_sample);
    EXPECT_EQ(std::memcmp(s.front_buffer, before.front_buffer, sizeof s.front_buffer), 0);
    EXPECT_EQ(std::memcmp(s.rear_buffer, before.rear_buffer, sizeof s.rear_buffer), 0);
    EXPECT_EQ(s.buffer_size, before.buffer_size);
    EXPECT_EQ(s.drain_time, before.drain_time);
}

TEST_F(SamplePoolTest, CountsOnlyPlayingRecordsWithinSampleCount) {
    prepare(5);
    slot(0)->status = SAMPLE_PLAYING;
    slot(1)->status = SAMPLE_STOPPED;
    slot(3)->status = SAMPLE_PLAYING;
    slot(4)->status = SAMPLE_DONE;
    slot(5)->status = SAMPLE_PLAYING; // beyond sample_count
    EXPECT_EQ(Z3D_active_3D_sample_count(), 2);
    // The count goes by the record, whether or not the provider is active.
    active = 0;
    EXPECT_EQ(Z3D_active_3D_sample_count(), 2);
}

TEST_F(SamplePoolTest, PoolRecordAcceptsOnlyExactRecordAddresses) {
    int foreign = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(&sample_pool.records[3]);
    EXPECT_EQ(pool_record(&sample_pool.records[0]), &sample_pool.records[0]);
    EXPECT_EQ(pool_record(&sample_pool.records[63]), &sample_pool.records[63]);
    EXPECT_EQ(pool_record(nullptr), nullptr);
    EXPECT_EQ(pool_record(&foreign), nullptr);
    EXPECT_EQ(pool_record(bytes + 4), nullptr);
    EXPECT_EQ(pool_record(&sample_pool.records[0] + 64), nullptr);
    EXPECT_EQ(pool_record(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&sample_pool.records[0]) - sizeof(Sample3D))), nullptr);
    EXPECT_EQ(pool_index(sample_pool.records[0]), 0);
    EXPECT_EQ(pool_index(sample_pool.records[63]), 63);
    Sample3D outside{};
    EXPECT_EQ(pool_index(outside), -1);
}

} // namespace
