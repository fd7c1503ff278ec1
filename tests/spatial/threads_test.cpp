// The caller's thread moves and turns the listener and several samples in a
// tight loop while the timer thread runs stream and auto-update ticks and
// reads every vector back, and a third thread only reads. Every vector is
// written with three equal components, so a reader that saw one half
// written, or an update that mixed two writes, would find unequal ones.
// Under the tsan preset this also shows that no access races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "spatial/positioning.h"
#include "spatial_fixture.h"
#include "stream/stream_service.h"

namespace spatial_test {
namespace {

bool equal(float x, float y, float z) { return x == y && y == z; }

class Threads : public SpatialTest {};

TEST_F(Threads, NoReaderSeesATornVector) {
    constexpr int32_t SAMPLES = 4;
    static uint8_t data[4096];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i);

    std::vector<void*> objects{listener_handle()};
    for (int32_t slot = 0; slot < SAMPLES; ++slot) {
        Sample3D& s = add_sample(slot, {1, 1, 1}, SAMPLE_PLAYING);
        s.data = data;
        s.length = sizeof data;
        s.loop_count = 0; // endless: every tick has something to encode
        s.max_distance = 1e30f;
        Z3D_3D_auto_update_position(&s, 1);
        objects.push_back(&s);
    }
    Z3D_3D_auto_update_position(listener_handle(), 1);
    for (void* o : objects) Z3D_set_3D_orientation(o, 1, 1, 1, -1, -1, -1); // equal components from the start
    rec::script().log_enabled = false;
    rec::script().buffer_ready_default = 0;

    std::atomic<bool> stop{false};
    std::atomic<int64_t> torn{0};
    std::atomic<int64_t> ticks{0};

    // Reads come in bursts of one kind, so that a getter missing its lock
    // is not hidden behind the locks that the other getters take.
    auto read_back = [&] {
        float a[6];
        for (int burst = 0; burst < 8; ++burst) {
            for (void* o : objects) {
                Z3D_3D_position(o, &a[0], &a[1], &a[2]);
                if (!equal(a[0], a[1], a[2])) ++torn;
            }
        }
        for (int burst = 0; burst < 8; ++burst) {
            for (void* o : objects) {
                Z3D_3D_velocity(o, &a[0], &a[1], &a[2]);
                if (!equal(a[0], a[1], a[2])) ++torn;
            }
        }
        for (int burst = 0; burst < 8; ++burst) {
            for (void* o : objects) {
                Z3D_3D_orientation(o, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
                if (!equal(a[0], a[1], a[2]) || !equal(a[3], a[4], a[5])) ++torn;
            }
        }
    };

    std::thread timer([&] {
        while (!stop.load()) {
            stream_service(0);
            auto_update_service(0);
            read_back();
            ++ticks;
        }
    });
    // A second reader that does nothing else keeps the getters busy
    // throughout, not only between ticks.
    std::thread reader([&] {
        while (!stop.load()) read_back();
    });

    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int64_t writes = 0;
    for (int32_t k = 1; std::chrono::steady_clock::now() < until || ticks.load() < 3; ++k) {
        // Alternate signs so that orientations, normalised, differ too.
        const float v = static_cast<float>(k % 1000 + 1) * (k % 2 == 0 ? 1.0f : -1.0f);
        for (void* o : objects) {
            Z3D_set_3D_position(o, v, v, v);
            Z3D_set_3D_velocity_vector(o, v * 0.001f, v * 0.001f, v * 0.001f);
            Z3D_set_3D_orientation(o, v, v, v, -v, -v, -v);
            ++writes;
        }
    }
    stop = true;
    timer.join();
    reader.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(writes, 0);
    EXPECT_GE(ticks.load(), 3);
    EXPECT_GT(rec::call_count("VEX_load_sample_buffer"), 0u);
}

} // namespace
} // namespace spatial_test
