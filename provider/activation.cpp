// Activation claims the host's driver, the pool's pairs of host samples,
// four stream buffers per slot and the two timers; deactivation gives all of
// it back.
#include "provider/activation.h"

#include <mutex>

#include "host/host_api.h"
#include "provider/callback_gate.h"
#include "provider/module_locks.h"
#include "provider/provider_state.h"
#include "spatial/mixer.h"
#include "spatial/positioning.h"
#include "stream/stream_service.h"
#include "z3d_surround.h"

namespace {

constexpr uint32_t AUTO_UPDATE_PERIOD_US = 100000;
constexpr uint32_t STREAM_FREQUENCY_HZ = 30;
constexpr uint32_t TIMER_DRAIN_MS = 100;
constexpr int32_t ACTIVATION_REAR_ADVANCE = 32;

// A listener handle of activation's own: any word holding OBJECT_LISTENER
// stands for the listener.
int32_t listener_word = OBJECT_LISTENER;

void reset_listener() {
    void* listener_handle = &listener_word;
    Z3D_set_3D_position(listener_handle, 0.0f, 0.0f, 0.0f);
    Z3D_set_3D_orientation(listener_handle, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f);
    Z3D_set_3D_velocity_vector(listener_handle, 0.0f, 0.0f, 0.0f);
}

// A failed activation keeps nothing: every slot prepared so far gives back
// its buffers and pair and names none of them any more, and the pairs not
// yet put into a slot are released too.
void give_back_failed_activation(int32_t failed_slot, int32_t pair_count, const HostSample* fronts,
                                 const HostSample* rears) {
    for (int32_t j = 0; j <= failed_slot; ++j) {
        Sample3D& slot = sample_pool.records[j];
        free_sample_resources(slot);
        slot.front_sample = 0;
        slot.rear_sample = 0;
    }
    for (int32_t j = failed_slot + 1; j < pair_count; ++j) {
        VEX_release_sample_handle(fronts[j]);
        VEX_release_sample_handle(rears[j]);
    }
}

int32_t activate() {
    if (shared_load(active) == 1) {
        VEX_set_error("Z3D provider already activated");
        return Z3D_ALREADY;
    }
    driver = VEX_primary_digital_driver(0);
    if (driver == 0) {
        VEX_set_error("2D subsystem invalid or uninitialized");
        return Z3D_NOT_READY;
    }

    // The pairs wait here until their slots are cleared below.
    HostSample fronts[POOL_SIZE] = {};
    HostSample rears[POOL_SIZE] = {};
    const int32_t wanted = shared_load(sample_pool.max_samples);
    const int32_t limit = wanted < POOL_SIZE ? wanted : POOL_SIZE;
    int32_t count = 0;
    shared_store(sample_pool.sample_count, 0);
    while (count < limit) {
        const HostSample front = VEX_allocate_sample_handle(driver);
        if (front == 0) {
            break;
        }
        const HostSample rear = VEX_allocate_sample_handle(driver);
        if (rear == 0) {
            VEX_release_sample_handle(front);
            break;
        }
        fronts[count] = front;
        rears[count] = rear;
        ++count;
        shared_store(sample_pool.sample_count, count);
    }

    shared_store(rear_advance, ACTIVATION_REAR_ADVANCE);
    reset_listener();

    for (int32_t j = 0; j < count; ++j) {
        Sample3D& slot = sample_pool.records[j];
        // The generation goes on counting, so that nothing from before the
        // clearing can match a later one.
        const uint32_t generation = slot.stream_generation;
        slot = Sample3D{};
        slot.stream_generation = generation + 1u;
        slot.status = SAMPLE_FREE;
        slot.front_sample = fronts[j];
        slot.rear_sample = rears[j];
        slot.buffer_size = STREAM_BUFFER_SIZE;
        const uint32_t bytes = static_cast<uint32_t>(slot.buffer_size);
        for (int32_t k = 0; k < 2; ++k) {
            slot.front_buffer[k] = VEX_mem_alloc_lock(bytes);
            slot.rear_buffer[k] = VEX_mem_alloc_lock(bytes);
            if (slot.front_buffer[k] == nullptr || slot.rear_buffer[k] == nullptr) {
                VEX_set_error("Could not allocate sample streaming buffers");
                give_back_failed_activation(j, count, fronts, rears);
                return Z3D_NO_BUFFERS;
            }
        }
    }

    // Open before the timers start, so that their first ticks do their work.
    open_callbacks();
    auto_update_timer = VEX_register_timer(auto_update_service);
    VEX_set_timer_period(auto_update_timer, AUTO_UPDATE_PERIOD_US);
    VEX_start_timer(auto_update_timer);

    stream_timer = VEX_register_timer(stream_service);
    VEX_set_timer_frequency(stream_timer, STREAM_FREQUENCY_HZ);
    VEX_start_timer(stream_timer);

    shared_store(active, 1);
    return Z3D_OK;
}

int32_t deactivate() {
    if (shared_load(active) == 0) {
        VEX_set_error("Z3D provider not activated");
        return Z3D_NOT_READY;
    }
    // No handle is handed out from here on, and a callback that comes in
    // now does nothing; one that is inside stops at its next check.
    set_pool_closing(true);
    close_callbacks();

    VEX_stop_timer(auto_update_timer);
    VEX_release_timer_handle(auto_update_timer);
    VEX_stop_timer(stream_timer);
    VEX_release_timer_handle(stream_timer);
    Sleep(TIMER_DRAIN_MS);

    // Every record is out of use before anything is given back: a tick that
    // waited sees it changed, and no entry reaches its host samples any more
    // (without data, a position change on an old handle spatializes nothing).
    for (int32_t i = 0; i < visited_slots(); ++i) {
        Sample3D& slot = sample_pool.records[i];
        std::lock_guard<std::mutex> hold(stream_lock);
        shared_store(slot.status, SAMPLE_FREE);
        shared_store(slot.has_data, 0);
        bump_generation(slot);
    }
    // Whatever the host's VEX_stop_timer did, no callback is inside the
    // module once this returns, so none is using what goes next.
    wait_for_callbacks();

    for (int32_t i = 0; i < visited_slots(); ++i) {
        free_sample_resources(sample_pool.records[i]);
    }
    shared_store(active, 0);
    set_pool_closing(false);
    return Z3D_OK;
}

} // namespace

void free_sample_resources(Sample3D& sample) {
    host_lock();
    void** const blocks[4] = {&sample.front_buffer[0], &sample.rear_buffer[0], &sample.front_buffer[1],
                              &sample.rear_buffer[1]};
    for (void** block : blocks) {
        if (*block != nullptr) {
            VEX_mem_free_lock(*block);
            shared_store(*block, static_cast<void*>(nullptr));
        }
    }
    if (sample.front_sample != 0) {
        VEX_release_sample_handle(sample.front_sample);
    }
    if (sample.rear_sample != 0) {
        VEX_release_sample_handle(sample.rear_sample);
    }
    host_unlock();
}

extern "C" int32_t Z3D_activate(int32_t enable) {
    // Two callers switching at once would prepare or free the same slots.
    std::lock_guard<std::mutex> hold(activation_lock);
    return enable != 0 ? activate() : deactivate();
}
