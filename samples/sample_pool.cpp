// The pool of 3D sample records, their defaults, and the two pool entries.
#include <cstdint>
#include <mutex>

#include "host/host_api.h"
#include "provider/module_locks.h"
#include "provider/provider_state.h"
#include "samples/sample3d.h"

SamplePool sample_pool = {{}, -1, 16};

namespace {

constexpr float DEFAULT_EFFECT_VOLUME = 0.0f;
constexpr float DEFAULT_REFLECT_TIME = 0.03f;
constexpr float DEFAULT_DECAY_TIME = 1.493f;

// Set under pool_lock for the whole of a deactivation; read under it by
// allocation, and under stream_lock once more when the claimed slot is reset.
int32_t pool_closing = 0;

// While inactive the slots' host samples and buffers may already be given
// back, so no handle is handed out that could reach them.
bool pool_accepts() { return shared_load(active) != 0 && shared_load(pool_closing) == 0; }

// Takes the lowest free slot out of the pool, or none.
Sample3D* claim_free_slot() {
    std::lock_guard<std::mutex> hold(pool_lock);
    if (!pool_accepts()) return nullptr;
    const int32_t slots = visited_slots();
    for (int32_t i = 0; i < slots; ++i) {
        Sample3D& sample = sample_pool.records[i];
        if (shared_load(sample.status) == SAMPLE_FREE) {
            // Done without data: no timer and no other caller acts on it,
            // and no other allocation takes it.
            shared_store(sample.has_data, 0);
            shared_store(sample.status, SAMPLE_DONE);
            return &sample;
        }
    }
    return nullptr;
}

} // namespace

// Never more slots than the table holds, whatever sample_count says.
int32_t visited_slots() {
    const int32_t count = shared_load(sample_pool.sample_count);
    if (count < 0) return 0;
    return count > POOL_SIZE ? POOL_SIZE : count;
}

void set_pool_closing(bool closing) {
    std::lock_guard<std::mutex> hold(pool_lock);
    shared_store(pool_closing, closing ? 1 : 0);
}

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
    Sample3D* sample = claim_free_slot();
    if (sample == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(stream_lock);
    // A deactivation that began after the claim has marked the slot free or
    // is about to; the slot goes back instead of out.
    if (!pool_accepts()) {
        shared_store(sample->status, SAMPLE_FREE);
        return nullptr;
    }
    reset_sample(*sample);
    return sample;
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
