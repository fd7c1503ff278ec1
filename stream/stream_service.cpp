// The 30 Hz stream service: for every playing sample whose host samples
// have a free buffer half, encode that half of the front and rear streams
// and hand both to the host, rear first.
#include <cstdint>
#include <mutex>

#include "host/host_api.h"
#include "provider/callback_gate.h"
#include "provider/module_locks.h"
#include "samples/sample3d.h"
#include "stream/encoder.h"
#include "stream/stream_service.h"

namespace {

constexpr int32_t REAR_QUERIES = 100;
constexpr uint32_t REAR_POLL_MS = 1;

bool is_half(int32_t index) { return index == 0 || index == 1; }

// Whether a tick that waited may still act on the record: no deactivation
// under way, the record still playing, and no entry has changed it since
// the tick began.
bool still_wanted(const Sample3D& sample, uint32_t generation) {
    return callbacks_open() && shared_load(sample.status) == SAMPLE_PLAYING &&
           shared_load(sample.stream_generation) == generation;
}

void serve_slot(Sample3D& sample) {
    // The generation tells later whether an entry halted, restarted, stopped,
    // resumed or gave new data to the record while this tick was waiting.
    uint32_t generation = 0;
    {
        std::lock_guard<std::mutex> hold(stream_lock);
        if (shared_load(sample.status) != SAMPLE_PLAYING) return;
        generation = shared_load(sample.stream_generation);
    }

    const HostSample front_sample = shared_load(sample.front_sample);
    const HostSample rear_sample = shared_load(sample.rear_sample);

    // Anything but a valid half index means no half may be filled now.
    const int32_t a = VEX_sample_buffer_ready(front_sample);
    if (!is_half(a)) return;

    // Wait for the rear to report the same half; no lock is held here.
    int32_t b = -1;
    for (int32_t query = 0; query < REAR_QUERIES; ++query) {
        b = VEX_sample_buffer_ready(rear_sample);
        if (b == a) break;
        Sleep(REAR_POLL_MS);
        if (!still_wanted(sample, generation)) return;
    }

    std::lock_guard<std::mutex> hold(stream_lock);
    // The answers are stale if the record changed hands during the wait.
    if (!still_wanted(sample, generation)) return;

    const uint32_t bytes = static_cast<uint32_t>(shared_load(sample.buffer_size));
    fill_stream_buffers(sample, a);
    // A rear that never named a half (-1) is not loaded this tick.
    if (is_half(b)) VEX_load_sample_buffer(rear_sample, b, shared_load(sample.rear_buffer[b]), bytes);
    VEX_load_sample_buffer(front_sample, a, shared_load(sample.front_buffer[a]), bytes);
}

void serve_all() {
    for (int32_t slot = 0; slot < visited_slots(); ++slot) {
        // A deactivation under way: no more slots are served.
        if (!callbacks_open()) return;
        serve_slot(sample_pool.records[slot]);
    }
}

} // namespace

void stream_service(uint32_t) {
    if (enter_callback()) serve_all();
    leave_callback();
}
