// Deactivation while a timer callback is inside the module, on a host whose
// VEX_stop_timer does not wait for it: the callback is held at a host call,
// deactivation begins on another thread, and the callback goes on only when
// deactivation has returned or has waited long enough to show it would not.
// The recording host fails the test on any call that reaches a released 2D
// sample or loads freed memory.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "held_timer.h"
#include "module_fixture.h"

namespace module_test {
namespace {

using namespace std::chrono_literals;

constexpr HostSample FRONT = 1; // slot 0's pair
constexpr HostSample REAR = 2;
constexpr auto PATIENCE = 300ms;

enum class Timer { auto_update = 1, stream = 2 }; // registration order

struct HoldingPoint {
    const char* name;
    Timer timer;
    const char* call;
    int32_t rear_answer; // what the rear reports on every query
};

const HoldingPoint HOLDING_POINTS[] = {
    {"stream tick in the fill's clock", Timer::stream, "timeGetTime", 0},
    {"stream tick at the front's buffer query", Timer::stream, "VEX_sample_buffer_ready", 0},
    {"stream tick in the out-of-step wait", Timer::stream, "Sleep", 1},
    {"stream tick at its first load", Timer::stream, "VEX_load_sample_buffer", 0},
    {"auto-update entering the host lock of a spatialization", Timer::auto_update, "VEX_lock", 0},
};

// A playing sample in slot 0 of an active provider that every tick has
// work for: both halves free for the stream, a velocity for the auto-update.
void playing_sample(const HoldingPoint& point) {
    activate_with(2);
    Sample3D* sample = sample_with_data(16, 4096);
    Z3D_set_3D_velocity_vector(sample, 0.01f, 0, 0);
    Z3D_3D_auto_update_position(sample, 1);
    Z3D_start_3D_sample(sample);
    rec::set_buffer_ready(FRONT, {0}, -1);
    rec::set_buffer_ready(REAR, {}, point.rear_answer);
}

VexTimerCallback callback_of(Timer timer) { return rec::timer(static_cast<HostTimer>(timer)).callback; }

TEST_F(ModuleTest, DeactivationWaitsForACallbackInsideTheModule) {
    for (const HoldingPoint& point : HOLDING_POINTS) {
        SCOPED_TRACE(point.name);
        reset_module();
        playing_sample(point);

        rec::HeldTimer tick(callback_of(point.timer), point.call);
        ASSERT_TRUE(tick.held());
        int32_t result = -1;
        const bool returned = rec::returns_within([&] { result = Z3D_activate(0); }, PATIENCE);
        EXPECT_FALSE(returned) << "deactivation returned while the callback was inside";
        EXPECT_EQ(rec::samples_held(), 4) << "nothing is given back while the callback is inside";
        EXPECT_EQ(rec::blocks_held(), 8);

        tick.release_and_join();
        rec::join_background();
        EXPECT_EQ(result, Z3D_OK);
        EXPECT_EQ(rec::samples_held(), 0);
        EXPECT_EQ(rec::blocks_held(), 0);
        rec::expect_unlocked("after the deactivation");
    }
}

// On a host whose VEX_stop_timer waits for the timer's callback in progress
// (here: lets the held tick go on and waits until it has returned, at most a
// few seconds), deactivation holds nothing that the tick needs to finish.
TEST_F(ModuleTest, DeactivationOnAHostWhoseStopTimerWaitsDoesNotDeadlock) {
    for (const HoldingPoint& point : HOLDING_POINTS) {
        SCOPED_TRACE(point.name);
        reset_module();
        playing_sample(point);

        rec::HeldTimer tick(callback_of(point.timer), point.call);
        ASSERT_TRUE(tick.held());
        bool finished_in_stop = false;
        rec::on_stop_timer([&](HostTimer timer) {
            if (timer != static_cast<HostTimer>(point.timer)) return;
            rec::release_hold();
            for (int waited = 0; waited < 5000 && !tick.finished(); ++waited) {
                std::this_thread::sleep_for(1ms);
            }
            finished_in_stop = tick.finished();
        });
        int32_t result = -1;
        const bool returned = rec::returns_within([&] { result = Z3D_activate(0); }, 5s);
        // A deadlock is broken up so that the test can end and say so.
        if (!returned) rec::release_hold();
        tick.release_and_join();
        rec::join_background();
        rec::on_stop_timer(nullptr);
        EXPECT_TRUE(returned) << "deactivation and the callback waited for each other";
        EXPECT_TRUE(finished_in_stop) << "the callback could not finish while VEX_stop_timer waited for it";
        EXPECT_EQ(result, Z3D_OK);
        EXPECT_EQ(rec::samples_held(), 0);
        EXPECT_EQ(rec::blocks_held(), 0);
    }
}

// The tick that was held in its wait for the rear gives up at its next
// look instead of asking the host again: deactivation is not kept waiting
// for the rest of the hundred queries.
TEST_F(ModuleTest, AHeldTickStopsAtItsNextLookOnceDeactivationBegan) {
    const HoldingPoint& point = HOLDING_POINTS[2];
    playing_sample(point);
    rec::HeldTimer tick(callback_of(point.timer), point.call);
    ASSERT_TRUE(tick.held());
    EXPECT_FALSE(rec::returns_within([] { Z3D_activate(0); }, PATIENCE));
    const size_t queries = rec::call_count("VEX_sample_buffer_ready");
    tick.release_and_join();
    rec::join_background();
    EXPECT_EQ(rec::call_count("VEX_sample_buffer_ready"), queries);
    EXPECT_EQ(rec::call_count("VEX_load_sample_buffer"), 0u);
    EXPECT_EQ(rec::call_count("Sleep"), 2u) << "the tick's one wait and deactivation's";
}

} // namespace
} // namespace module_test
