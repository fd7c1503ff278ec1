// The 3D sample record, the pool of 64 records and the helpers that every
// part of the module uses to touch a record's shared fields.
#ifndef Z3D_SAMPLE3D_H
#define Z3D_SAMPLE3D_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/host_api.h"
#include "z3d_surround.h"

struct Vec3 {
    float x;
    float y;
    float z;
};

// Field order is part of the design: `kind` must be the first 32-bit word,
// because positioning entries tell a sample from the listener by it.
struct Sample3D {
    int32_t kind;
    int32_t status;
    const uint8_t* data;
    uint32_t length;
    uint32_t offset;
    int32_t loop_count;
    int32_t loop_start;
    int32_t loop_end;
    int32_t volume;
    int32_t playback_rate;
    int32_t bytes_per_sample;
    int32_t end_passes;
    Vec3 position;
    Vec3 face;
    Vec3 up;
    Vec3 velocity;
    int32_t auto_update;
    float max_distance;
    float min_distance;
    float aux_distance_1;
    float aux_distance_2;
    int32_t has_data;
    int32_t doppler_active;
    HostSample front_sample;
    HostSample rear_sample;
    void* front_buffer[2];
    void* rear_buffer[2];
    int32_t buffer_size;
    float effect_volume;
    float reflect_time;
    float decay_time;
    uint32_t drain_time;
    // The module's own bookkeeping, after the described fields: bumped under
    // stream_lock by every change that makes a stream tick's host answers
    // stale (see module_locks.h).
    uint32_t stream_generation;
};

static_assert(offsetof(Sample3D, kind) == 0, "kind must be the record's first word");
static_assert(sizeof(int32_t) == 4 && sizeof(float) == 4, "32-bit fields");

constexpr int32_t POOL_SIZE = 64;
constexpr int32_t STREAM_BUFFER_SIZE = Z3D_STREAM_BUFFER_BYTES; // the public header's, for the hosts that stream it
constexpr int32_t DEFAULT_PLAYBACK_RATE = 22050;

struct SamplePool {
    Sample3D records[POOL_SIZE];
    int32_t sample_count; // -1 until the first activation
    int32_t max_samples;  // pairs the next activation tries to obtain
};

extern SamplePool sample_pool;

// Gives a record its defaults (one host call: the default volume).
void reset_sample(Sample3D& sample);

// How many slots the pool's loops visit: sample_count, read afresh, within
// 0..POOL_SIZE whatever it holds.
int32_t visited_slots();

// Whether a record is out of use: released, never handed out since its
// activation, or never prepared by any activation (status 0). Every entry
// treats all of these as a free slot.
inline bool is_free_status(int32_t status) {
    return status != SAMPLE_DONE && status != SAMPLE_PLAYING && status != SAMPLE_STOPPED;
}

// Allocation hands out slots only while the provider is active and no
// deactivation is under way; deactivation sets this for its whole run.
void set_pool_closing(bool closing);

// The record whose address `handle` is, or null when it is not one of the
// pool's records (null, foreign memory, or an address inside a record).
Sample3D* pool_record(void* handle);

// Index of a pool record, 0..63, or -1 for a record outside the pool.
int32_t pool_index(const Sample3D& sample);

// Fields that the timer thread and the caller's thread share are read and
// written whole through these, so the record stays a plain struct of the
// described layout and neither thread ever sees a torn word.
template <class T>
inline T shared_load(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <class T, class U>
inline void shared_store(T& field, U value) {
    std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_relaxed);
}

#endif // Z3D_SAMPLE3D_H
