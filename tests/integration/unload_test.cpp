// Unload of the real module while one of its timer callbacks is inside it,
// on a host whose VEX_stop_timer does not wait: the callback is held at a
// host call, dlclose begins on another thread, and the callback goes on only
// when dlclose has returned or has waited long enough to show it would not.
// Had dlclose returned first, the callback would return into unmapped code.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <vector>

#include "held_timer.h"
#include "loaded_module.h"
#include "recording_host.h"
#include "z3d_surround.h"

namespace {

using namespace std::chrono_literals;
using integration::LoadedModule;
using integration::row_function;

constexpr HostSample FRONT = 1;
constexpr HostSample REAR = 2;
constexpr HostTimer AUTO_UPDATE_TIMER = 1; // registration order
constexpr HostTimer STREAM_TIMER = 2;

struct HoldingPoint {
    const char* name;
    HostTimer timer;
    const char* call;
    int32_t rear_answer;
};

TEST(Unload, WaitsForACallbackInsideTheModule) {
    const HoldingPoint points[] = {
        {"stream tick in the fill", STREAM_TIMER, "timeGetTime", 0},
        {"stream tick in the out-of-step wait", STREAM_TIMER, "Sleep", 1},
        {"auto-update entering the host lock", AUTO_UPDATE_TIMER, "VEX_lock", 0},
    };
    static const std::vector<int16_t> pcm(3000, 1000);
    for (const HoldingPoint& point : points) {
        SCOPED_TRACE(point.name);
        rec::reset();
        LoadedModule module;
        ASSERT_NE(module.handle(), nullptr) << dlerror();
        ASSERT_EQ(row_function<decltype(Z3D_activate)>("Z3D_activate")(1), Z3D_OK);
        void* sample = row_function<decltype(Z3D_allocate_3D_sample_handle)>("Z3D_allocate_3D_sample_handle")();
        const SampleDataInfo info{1, pcm.data(), static_cast<uint32_t>(pcm.size() * 2), 22050, 16, 1};
        ASSERT_EQ(row_function<decltype(Z3D_set_3D_sample_data)>("Z3D_set_3D_sample_data")(sample, &info), 1);
        row_function<decltype(Z3D_set_3D_velocity_vector)>("Z3D_set_3D_velocity_vector")(sample, 0.01f, 0, 0);
        row_function<decltype(Z3D_3D_auto_update_position)>("Z3D_3D_auto_update_position")(sample, 1);
        row_function<decltype(Z3D_start_3D_sample)>("Z3D_start_3D_sample")(sample);
        rec::set_buffer_ready(FRONT, {0}, -1);
        rec::set_buffer_ready(REAR, {}, point.rear_answer);

        rec::HeldTimer tick(rec::timer(point.timer).callback, point.call);
        ASSERT_TRUE(tick.held());
        EXPECT_FALSE(rec::returns_within([&] { module.close(); }, 300ms))
            << "dlclose returned while the callback was inside the module";
        tick.release_and_join();
        rec::join_background();
        EXPECT_EQ(rec::samples_held(), 0);
        EXPECT_EQ(rec::blocks_held(), 0);
        EXPECT_TRUE(rec::interfaces().empty());
    }
}

// A host that exits without unloading the active module (exit_probe): the
// module's destructor then runs after the host is torn down, and makes no
// host call.
TEST(Unload, AtProcessExitWithoutUnloadCallsNoHost) {
    pid_t child = 0;
    char* const argv[] = {const_cast<char*>(Z3D_EXIT_PROBE_PATH), nullptr};
    ASSERT_EQ(posix_spawn(&child, Z3D_EXIT_PROBE_PATH, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the probe died of signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), rec::HOST_TORN_DOWN_EXIT) << "the module called the host after it was torn down";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
