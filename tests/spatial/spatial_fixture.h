// Shared set-up of the spatial and stream tests: a fresh recording host, an
// empty pool whose records are prepared by hand, and the listener at the
// origin facing +z with up +y (right = +x) and no velocity.
#ifndef Z3D_TESTS_SPATIAL_FIXTURE_H
#define Z3D_TESTS_SPATIAL_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "module_state.h"
#include "provider/callback_gate.h"
#include "provider/provider_state.h"
#include "recording_host.h"
#include "provider/module_locks.h"
#include "samples/sample3d.h"
#include "spatial/listener.h"
#include "spatial/mixer.h"
#include "z3d_surround.h"

namespace spatial_test {

inline std::string call(const std::string& name, std::initializer_list<long long> args) {
    std::string s = name + "(";
    bool first = true;
    for (long long a : args) {
        if (!first) s += ", ";
        first = false;
        s += std::to_string(a);
    }
    return s + ")";
}
inline std::string lock() { return "VEX_lock()"; }
inline std::string unlock() { return "VEX_unlock()"; }
inline std::string volume(HostSample h, int v) { return call("VEX_set_sample_volume", {h, v}); }
inline std::string pan(HostSample h, int v) { return call("VEX_set_sample_pan", {h, v}); }
inline std::string rate(HostSample h, int v) { return call("VEX_set_sample_playback_rate", {h, v}); }
inline std::string status(HostSample h) { return call("VEX_sample_status", {h}); }
inline std::string stop(HostSample h) { return call("VEX_stop_sample", {h}); }
inline std::string resume(HostSample h) { return call("VEX_resume_sample", {h}); }
inline std::string ready(HostSample h) { return call("VEX_sample_buffer_ready", {h}); }
inline std::string sleep1() { return "Sleep(1)"; }

using Calls = std::vector<std::string>;

class SpatialTest : public ::testing::Test {
protected:
    void SetUp() override {
        rec::reset();
        z3d_test::reset_module_state();
        sample_pool.sample_count = 0;
        rear_advance = 32;
        open_callbacks(); // as an activation leaves them: the timers' ticks do their work
        void* l = Z3D_3D_open_listener();
        Z3D_set_3D_position(l, 0, 0, 0);
        Z3D_set_3D_orientation(l, 0, 0, 1, 0, 1, 0);
        Z3D_set_3D_velocity_vector(l, 0, 0, 0);
        Z3D_3D_auto_update_position(l, 0);
        rec::clear_calls();
    }

    void TearDown() override { rec::expect_unlocked("end of test"); }

    void* listener_handle() { return Z3D_3D_open_listener(); }

    // A record in `slot` that holds data, with its two host samples and four
    // stream buffers, in the default state of the mixer's cases: volume 127,
    // distances 200/20, rate 22050, no Doppler. The pool is widened to cover
    // the slot.
    Sample3D& add_sample(int32_t slot, Vec3 position, int32_t status_value = SAMPLE_DONE) {
        Sample3D& s = sample_pool.records[slot];
        s = Sample3D{};
        s.kind = OBJECT_SAMPLE;
        s.status = status_value;
        s.volume = 127;
        s.playback_rate = 22050;
        s.bytes_per_sample = 1;
        s.loop_count = 1;
        s.loop_end = -1;
        s.position = position;
        s.face = {0, 0, 1};
        s.up = {0, 1, 0};
        s.max_distance = 200;
        s.min_distance = 20;
        s.has_data = 1;
        s.front_sample = VEX_allocate_sample_handle(1);
        s.rear_sample = VEX_allocate_sample_handle(1);
        for (int i = 0; i < 2; ++i) {
            s.front_buffer[i] = VEX_mem_alloc_lock(STREAM_BUFFER_SIZE);
            s.rear_buffer[i] = VEX_mem_alloc_lock(STREAM_BUFFER_SIZE);
        }
        s.buffer_size = STREAM_BUFFER_SIZE;
        if (sample_pool.sample_count < slot + 1) sample_pool.sample_count = slot + 1;
        rec::clear_calls();
        return s;
    }

    // The calls of one spatialization that sets volumes and pan only.
    static Calls mixed(const Sample3D& s, int rear, int front, int pan_value) {
        return {lock(), volume(s.rear_sample, rear), volume(s.front_sample, front), pan(s.front_sample, pan_value),
                unlock()};
    }
};

} // namespace spatial_test

#endif // Z3D_TESTS_SPATIAL_FIXTURE_H
