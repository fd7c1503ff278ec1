// Playback control: start, stop, resume, end, release and status of a 3D
// sample, and the two routines that put its pair of host samples into a
// known state.
//
// Status writes are ordered so that a stream tick reading the status while
// an entry runs sees either the old or the new state. On top of that, every
// entry that halts, stops or resumes a pair holds stream_lock and bumps the
// record's stream generation, so that a tick that asked the host for a free
// half before the change does not fill or load into the changed pair.
#include "samples/playback.h"

#include <mutex>

#include "host/host_api.h"
#include "provider/module_locks.h"
#include "spatial/mixer.h"
#include "z3d_surround.h"

namespace {

// The record behind a handle, or null for a null or foreign handle, which
// every entry here treats like a free slot.
Sample3D* record_of(void* handle) { return pool_record(handle); }

bool has_playable_data(const Sample3D& sample) {
    return shared_load(sample.length) != 0 && shared_load(sample.data) != nullptr;
}

} // namespace

void prepare_2D_pair(Sample3D& sample) {
    const bool wide = shared_load(sample.bytes_per_sample) == 2;
    const int32_t format = wide ? HOST_FORMAT_STEREO_16 : HOST_FORMAT_STEREO_8;
    const uint32_t flags = wide ? HOST_FLAGS_SIGNED : HOST_FLAGS_UNSIGNED;
    const int32_t rate = shared_load(sample.playback_rate);

    VEX_init_sample(sample.front_sample);
    VEX_init_sample(sample.rear_sample);
    VEX_set_sample_type(sample.front_sample, format, flags);
    VEX_set_sample_type(sample.rear_sample, format, flags);
    VEX_set_sample_playback_rate(sample.front_sample, rate);
    VEX_set_sample_playback_rate(sample.rear_sample, rate);
}

bool halt_2D_pair(Sample3D& sample) {
    std::lock_guard<std::mutex> stream_guard(stream_lock);
    // Tested under the lock: a release or a deactivation on another thread
    // may have freed the record since the caller looked.
    if (is_free_status(shared_load(sample.status))) {
        return false;
    }
    host_lock();
    shared_store(sample.end_passes, 0);
    shared_store(sample.status, SAMPLE_DONE);
    VEX_end_sample(sample.front_sample);
    VEX_end_sample(sample.rear_sample);
    host_unlock();
    bump_generation(sample);
    // The record is done now, so no tick feeds it while the pair is set up.
    prepare_2D_pair(sample);
    return true;
}

extern "C" {

void Z3D_start_3D_sample(void* handle) {
    Sample3D* sample = record_of(handle);
    if (sample == nullptr || is_free_status(shared_load(sample->status)) || !has_playable_data(*sample)) {
        return;
    }
    if (!halt_2D_pair(*sample)) {
        return;
    }
    shared_store(sample->offset, 0u);
    spatialize_sample(*sample);
    std::lock_guard<std::mutex> stream_guard(stream_lock);
    // Not a record that another thread has freed meanwhile.
    if (!is_free_status(shared_load(sample->status))) {
        shared_store(sample->status, SAMPLE_PLAYING);
    }
}

void Z3D_stop_3D_sample(void* handle) {
    Sample3D* sample = record_of(handle);
    if (sample == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> stream_guard(stream_lock);
    // Tested under the lock: the encoder may have just marked it done.
    if (shared_load(sample->status) != SAMPLE_PLAYING) {
        return;
    }
    shared_store(sample->status, SAMPLE_STOPPED);
    host_lock();
    VEX_stop_sample(sample->front_sample);
    VEX_stop_sample(sample->rear_sample);
    host_unlock();
    bump_generation(*sample);
}

void Z3D_resume_3D_sample(void* handle) {
    Sample3D* sample = record_of(handle);
    if (sample == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> stream_guard(stream_lock);
    const int32_t status = shared_load(sample->status);
    if (is_free_status(status) || status == SAMPLE_PLAYING || !has_playable_data(*sample)) {
        return;
    }
    shared_store(sample->status, SAMPLE_PLAYING);
    host_lock();
    VEX_resume_sample(sample->front_sample);
    VEX_resume_sample(sample->rear_sample);
    host_unlock();
    bump_generation(*sample);
}

void Z3D_end_3D_sample(void* handle) {
    Sample3D* sample = record_of(handle);
    if (sample == nullptr || is_free_status(shared_load(sample->status))) {
        return;
    }
    halt_2D_pair(*sample);
}

void Z3D_release_3D_sample_handle(void* handle) {
    Sample3D* sample = record_of(handle);
    if (sample == nullptr || is_free_status(shared_load(sample->status))) {
        return;
    }
    if (!halt_2D_pair(*sample)) {
        return;
    }
    // One step with allocation's search: the slot is either still held or
    // free for the next allocation, never both.
    std::lock_guard<std::mutex> pool_guard(pool_lock);
    shared_store(sample->status, SAMPLE_FREE);
}

int32_t Z3D_3D_sample_status(void* handle) {
    Sample3D* sample = record_of(handle);
    if (sample == nullptr) {
        return SAMPLE_FREE;
    }
    const int32_t status = shared_load(sample->status);
    if (is_free_status(status)) {
        return SAMPLE_FREE;
    }
    if (status != SAMPLE_PLAYING) {
        return status;
    }
    const uint32_t offset = shared_load(sample->offset);
    if (offset == 0 || offset != shared_load(sample->length)) {
        return status;
    }
    // Plain unsigned comparison: the tick counter's wrap is not treated
    // specially, as everywhere else in the module.
    if (timeGetTime() >= shared_load(sample->drain_time)) {
        return SAMPLE_DONE;
    }
    return status;
}

} // extern "C"
