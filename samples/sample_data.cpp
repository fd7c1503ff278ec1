// Sample data and playback parameters: attaching mono PCM to a 3D sample,
// the parameter setters and getters, and the per-sample reverb attributes.
//
// Every entry acts only on an allocated pool record. A null handle, an
// address that is not a pool record and a free slot are all treated alike:
// nothing happens and the entry returns its neutral result.
#include "samples/sample_data.h"

#include <bit>
#include <cstring>
#include <limits>
#include <mutex>

#include "host/host_api.h"
#include "provider/module_locks.h"
#include "samples/playback.h"
#include "samples/sample3d.h"
#include "spatial/mixer.h"
#include "z3d_surround.h"

namespace {

constexpr int32_t FORMAT_LINEAR_PCM = 1;
constexpr float DEFAULT_MAX_DISTANCE = 200.0f;
constexpr float DEFAULT_MIN_DISTANCE = 20.0f;
constexpr float DEFAULT_AUX_DISTANCE = 1.0f;

// The allocated record behind a handle, or null.
Sample3D* allocated_record(void* handle) {
    Sample3D* sample = pool_record(handle);
    if (sample == nullptr || is_free_status(shared_load(sample->status))) {
        return nullptr;
    }
    return sample;
}

// Whether the record is still held once the host lock or stream_lock is
// taken: a release or a deactivation on another thread may have freed it
// after the entry looked. Deactivation frees host samples and buffers only
// under the host lock, after it has marked every record free.
bool still_held(const Sample3D& sample) { return !is_free_status(shared_load(sample.status)); }

float* reverb_field(Sample3D& sample, int32_t token) {
    switch (token) {
    case TOKEN_REFLECT_TIME:
        return &sample.reflect_time;
    case TOKEN_EFFECT_VOLUME:
        return &sample.effect_volume;
    case TOKEN_DECAY_TIME:
        return &sample.decay_time;
    default:
        return nullptr;
    }
}

} // namespace

int32_t float_bits(float value) { return std::bit_cast<int32_t>(value); }

int32_t round_loop_start(int32_t start, int32_t bytes_per_sample) {
    if (bytes_per_sample <= 0) {
        return start;
    }
    const int64_t b = bytes_per_sample;
    int64_t rounded = b * ((static_cast<int64_t>(start) + b / 2) / b);
    if (rounded > std::numeric_limits<int32_t>::max()) {
        rounded -= b; // the last whole frame that still fits
    }
    return static_cast<int32_t>(rounded);
}

extern "C" {

int32_t Z3D_set_3D_sample_data(void* handle, const SampleDataInfo* info) {
    Sample3D* sample = allocated_record(handle);
    if (sample == nullptr) {
        return 0;
    }
    if (info == nullptr) {
        VEX_set_error("No sample data description");
        return 0;
    }
    if (info->format != FORMAT_LINEAR_PCM) {
        VEX_set_error("Not linear PCM data");
        return 0;
    }
    if (info->channels != 1) {
        VEX_set_error("Not monaural data");
        return 0;
    }
    // The encoder knows only these two widths, and the drain estimate
    // divides by the width times the rate.
    if (info->bits != 8 && info->bits != 16) {
        VEX_set_error("Unsupported sample width");
        return 0;
    }
    if (info->rate <= 0) {
        VEX_set_error("Invalid sample rate");
        return 0;
    }

    {
        // No stream fill may run between ending the pair and the reset.
        std::lock_guard<std::mutex> stream_guard(stream_lock);
        if (!still_held(*sample)) {
            return 0;
        }
        VEX_end_sample(sample->front_sample);
        VEX_end_sample(sample->rear_sample);
        reset_sample(*sample);
        bump_generation(*sample);

        shared_store(sample->bytes_per_sample, info->bits / 8);
        shared_store(sample->data, static_cast<const uint8_t*>(info->data));
        shared_store(sample->length, info->size);
        shared_store(sample->playback_rate, info->rate);

        prepare_2D_pair(*sample);
    }

    // has_data is still 0, so none of these reaches the host.
    Z3D_set_3D_sample_distances(sample, DEFAULT_MAX_DISTANCE, DEFAULT_MIN_DISTANCE, DEFAULT_AUX_DISTANCE,
                                DEFAULT_AUX_DISTANCE);
    Z3D_set_3D_sample_volume(sample, shared_load(sample->volume));
    Z3D_set_3D_orientation(sample, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f);
    Z3D_set_3D_velocity_vector(sample, 0.0f, 0.0f, 0.0f);

    {
        // Data on a record that another thread freed meanwhile would lead
        // the mixer to its host samples.
        std::lock_guard<std::mutex> stream_guard(stream_lock);
        if (!still_held(*sample)) {
            return 0;
        }
        shared_store(sample->has_data, 1);
    }
    spatialize_sample(*sample);
    return 1;
}

void Z3D_set_3D_sample_volume(void* handle, int32_t volume) {
    Sample3D* sample = allocated_record(handle);
    if (sample == nullptr) {
        return;
    }
    shared_store(sample->volume, volume);
    spatialize_sample(*sample);
}

void Z3D_set_3D_sample_playback_rate(void* handle, int32_t hertz) {
    Sample3D* sample = allocated_record(handle);
    // A rate of 0 or below would stall the drain estimate; keep the old one.
    if (sample == nullptr || hertz <= 0) {
        return;
    }
    shared_store(sample->playback_rate, hertz);
    host_lock();
    if (still_held(*sample)) {
        VEX_set_sample_playback_rate(sample->front_sample, hertz);
        VEX_set_sample_playback_rate(sample->rear_sample, hertz);
    }
    host_unlock();
    spatialize_sample(*sample);
}

void Z3D_set_3D_sample_offset(void* handle, uint32_t offset) {
    Sample3D* sample = allocated_record(handle);
    if (sample == nullptr) {
        return;
    }
    shared_store(sample->offset, offset);
}

void Z3D_set_3D_sample_loop_count(void* handle, int32_t count) {
    Sample3D* sample = allocated_record(handle);
    if (sample == nullptr) {
        return;
    }
    shared_store(sample->loop_count, count);
}

void Z3D_set_3D_sample_loop_block(void* handle, int32_t loop_start, int32_t loop_end) {
    Sample3D* sample = allocated_record(handle);
    if (sample == nullptr) {
        return;
    }
    shared_store(sample->loop_start, round_loop_start(loop_start, shared_load(sample->bytes_per_sample)));
    shared_store(sample->loop_end, loop_end);
}

void Z3D_set_3D_sample_distances(void* handle, float max_distance, float min_distance, float third, float fourth) {
    Sample3D* sample = allocated_record(handle);
    if (sample == nullptr) {
        return;
    }
    {
        // The mixer reads the distances under this lock.
        std::lock_guard<std::mutex> vector_guard(vector_lock);
        shared_store(sample->max_distance, max_distance);
        shared_store(sample->min_distance, min_distance);
        shared_store(sample->aux_distance_1, third);
        shared_store(sample->aux_distance_2, fourth);
    }
    spatialize_sample(*sample);
}

int32_t Z3D_3D_sample_volume(void* handle) {
    const Sample3D* sample = allocated_record(handle);
    return sample == nullptr ? 0 : shared_load(sample->volume);
}

int32_t Z3D_3D_sample_playback_rate(void* handle) {
    const Sample3D* sample = allocated_record(handle);
    return sample == nullptr ? 0 : shared_load(sample->playback_rate);
}

uint32_t Z3D_3D_sample_offset(void* handle) {
    const Sample3D* sample = allocated_record(handle);
    return sample == nullptr ? 0u : shared_load(sample->offset);
}

uint32_t Z3D_3D_sample_length(void* handle) {
    const Sample3D* sample = allocated_record(handle);
    return sample == nullptr ? 0u : shared_load(sample->length);
}

int32_t Z3D_3D_sample_loop_count(void* handle) {
    const Sample3D* sample = allocated_record(handle);
    return sample == nullptr ? 0 : shared_load(sample->loop_count);
}

void Z3D_3D_sample_distances(void* handle, float* max_distance, float* min_distance, float* third, float* fourth) {
    const Sample3D* sample = allocated_record(handle);
    if (sample == nullptr) {
        return;
    }
    float values[4];
    {
        std::lock_guard<std::mutex> vector_guard(vector_lock);
        values[0] = shared_load(sample->max_distance);
        values[1] = shared_load(sample->min_distance);
        values[2] = shared_load(sample->aux_distance_1);
        values[3] = shared_load(sample->aux_distance_2);
    }
    if (max_distance != nullptr) {
        *max_distance = values[0];
    }
    if (min_distance != nullptr) {
        *min_distance = values[1];
    }
    if (third != nullptr) {
        *third = values[2];
    }
    if (fourth != nullptr) {
        *fourth = values[3];
    }
}

int32_t Z3D_3D_sample_query_attribute(void* handle, int32_t token) {
    Sample3D* sample = allocated_record(handle);
    if (sample == nullptr) {
        return 0;
    }
    const float* field = reverb_field(*sample, token);
    return field == nullptr ? 0 : float_bits(shared_load(*field));
}

int32_t Z3D_3D_set_sample_preference(void* handle, int32_t token, const void* value) {
    Sample3D* sample = allocated_record(handle);
    if (sample == nullptr) {
        return -1;
    }
    int32_t result = -1;
    float* field = reverb_field(*sample, token);
    // Without a value there is nothing to store; the pair still gets the
    // record's current settings, as for any token not handled here.
    if (field != nullptr && value != nullptr) {
        result = float_bits(shared_load(*field));
        float new_value;
        std::memcpy(&new_value, value, sizeof new_value);
        shared_store(*field, new_value);
    }
    host_lock();
    if (still_held(*sample)) {
        const float effect_volume = shared_load(sample->effect_volume);
        const float reflect_time = shared_load(sample->reflect_time);
        const float decay_time = shared_load(sample->decay_time);
        VEX_set_sample_reverb(sample->front_sample, effect_volume, reflect_time, decay_time);
        VEX_set_sample_reverb(sample->rear_sample, effect_volume, reflect_time, decay_time);
    }
    host_unlock();
    return result;
}

} // extern "C"
