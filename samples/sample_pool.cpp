// The pool of 3D sample records, their defaults, and the two pool entries.
#include <cstdint>

#include "host/host_api.h"
#include "provider/provider_state.h"
#include "samples/sample3d.h"

SamplePool sample_pool = {{}, -1, 16};

namespace {

constexpr float DEFAULT_EFFECT_VOLUME = 0.0f;
constexpr float DEFAULT_REFLECT_TIME = 0.03f;
constexpr float DEFAULT_DECAY_TIME = 1.493f;

// Never more slots than the table holds, whatever sample_count says.
int32_t visited_slots() {
    const int32_t count = shared_load(sample_pool.sample_count);
    if (count < 0) return 0;
    return count > POOL_SIZE ? POOL_SIZE : count;
}

} // namespace

void reset_sample(Sample3D& sample) {
    // has_data goes first: the timer thread's spatializer skips a record
    // without data, so it never sees the record half reset. The status
    // follows at once, which takes a playing record off the stream service.
    shared_store(sample.has_data, 0);
    shared_store(sample.status, SAMPLE_DONE);
    shared_store(sample.kind, OBJECT_SAMPLE);
    shared_store(sample.doppler_active, 0);
    shared_store(sample.data, static_cast<const uint8_t*>(nullptr));
    shared_store(sample.length, 0u);
    shared_store(sample.offset, 0u);
    shared_store(sample.end_passes, 0);
    shared_store(sample.loop_count, 1);
    shared_store(sample.loop_start, 0);
    shared_store(sample.loop_end, -1);
    shared_store(sample.auto_update, 0);
    shared_store(sample.effect_volume, DEFAULT_EFFECT_VOLUME);
    shared_store(sample.volume, VEX_get_preference(HOST_PREFERENCE_DEFAULT_VOLUME));
    shared_store(sample.playback_rate, DEFAULT_PLAYBACK_RATE);
    shared_store(sample.reflect_time, DEFAULT_REFLECT_TIME);
    shared_store(sample.decay_time, DEFAULT_DECAY_TIME);
}

Sample3D* pool_record(void* handle) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(&sample_pool.records[0]);
    const uintptr_t address = reinterpret_cast<uintptr_t>(handle);
    if (address < first) return nullptr;
    const uintptr_t distance = address - first;
    if (distance % sizeof(Sample3D) != 0) return nullptr;
    const uintptr_t index = distance / sizeof(Sample3D);
    if (index >= static_cast<uintptr_t>(POOL_SIZE)) return nullptr;
    return &sample_pool.records[index];
}

int32_t pool_index(const Sample3D& sample) {
    const Sample3D* record = pool_record(const_cast<Sample3D*>(&sample));
    if (record == nullptr) return -1;
    return static_cast<int32_t>(record - &sample_pool.records[0]);
}

extern "C" {

Z3D_EXPORT void* Z3D_allocate_3D_sample_handle(void) {
    // While inactive the slots' host samples and buffers may already be
    // given back, so no handle is handed out that could reach them.
    if (shared_load(active) == 0) return nullptr;
    const int32_t slots = visited_slots();
    for (int32_t i = 0; i < slots; ++i) {
        Sample3D& sample = sample_pool.records[i];
        if (shared_load(sample.status) == SAMPLE_FREE) {
            reset_sample(sample);
            return &sample;
        }
    }
    return nullptr;
}

Z3D_EXPORT int32_t Z3D_active_3D_sample_count(void) {
    const int32_t slots = visited_slots();
    int32_t playing = 0;
    for (int32_t i = 0; i < slots; ++i) {
        if (shared_load(sample_pool.records[i].status) == SAMPLE_PLAYING) ++playing;
    }
    return playing;
}

} // extern "C"
