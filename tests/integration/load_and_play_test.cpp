// The module as a host sees it: this executable is the host (the recording
// host's imports are exported from it), loads the built z3d_surround.so with
// dlopen, finds every entry through the tables registered during the load
// and plays one 16-bit sound from allocation to its end through them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "loaded_module.h"
#include "recording_host.h"
#include "z3d_surround.h"

namespace {

using Calls = std::vector<std::string>;
using integration::function_rows;
using integration::LoadedModule;

// The entries, as found in the registered rows.
struct Entries {
    decltype(&Z3D_activate) activate = nullptr;
    decltype(&Z3D_allocate_3D_sample_handle) allocate = nullptr;
    decltype(&Z3D_set_3D_sample_data) set_data = nullptr;
    decltype(&Z3D_set_3D_position) set_position = nullptr;
    decltype(&Z3D_start_3D_sample) start = nullptr;
    decltype(&Z3D_3D_sample_status) status = nullptr;
    decltype(&Z3D_3D_sample_offset) offset = nullptr;
    decltype(&Z3D_active_3D_sample_count) active_count = nullptr;
    decltype(&Z3D_release_3D_sample_handle) release = nullptr;
    decltype(&PROVIDER_query_attribute) query = nullptr;
    decltype(&Z3D_3D_sample_query_attribute) sample_query = nullptr;
};

template <class F>
void resolve(const std::map<std::string, intptr_t>& rows, const char* name, F& out) {
    const auto it = rows.find(name);
    ASSERT_NE(it, rows.end()) << name;
    out = reinterpret_cast<F>(it->second);
}

Entries resolve_entries() {
    const auto rows = function_rows();
    Entries e;
    resolve(rows, "Z3D_activate", e.activate);
    resolve(rows, "Z3D_allocate_3D_sample_handle", e.allocate);
    resolve(rows, "Z3D_set_3D_sample_data", e.set_data);
    resolve(rows, "Z3D_set_3D_position", e.set_position);
    resolve(rows, "Z3D_start_3D_sample", e.start);
    resolve(rows, "Z3D_3D_sample_status", e.status);
    resolve(rows, "Z3D_3D_sample_offset", e.offset);
    resolve(rows, "Z3D_active_3D_sample_count", e.active_count);
    resolve(rows, "Z3D_release_3D_sample_handle", e.release);
    resolve(rows, "PROVIDER_query_attribute", e.query);
    resolve(rows, "Z3D_3D_sample_query_attribute", e.sample_query);
    return e;
}

// 3000 samples of 16-bit mono PCM: a ramp with both bytes varying.
std::vector<int16_t> pcm() {
    std::vector<int16_t> samples(3000);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(static_cast<int32_t>(i) * 21 - 31000);
    }
    return samples;
}

void put16(std::vector<uint8_t>& out, size_t frame, int16_t left, int16_t right) {
    std::memcpy(&out[frame * 4], &left, 2);
    std::memcpy(&out[frame * 4 + 2], &right, 2);
}

// The host memory a test leaves behind is given back after the last one.
class ReleaseHostAtExit : public ::testing::Environment {
public:
    void TearDown() override { rec::reset(); }
};
const auto* const release_host_at_exit = ::testing::AddGlobalTestEnvironment(new ReleaseHostAtExit);

constexpr HostSample FRONT = 1; // the first pair goes to slot 0
constexpr HostSample REAR = 2;
constexpr uint32_t HALF = 32768;

TEST(LoadedModule, RegistersBothTablesDuringTheLoadAndExportsEveryEntry) {
    rec::reset();
    rec::set_provider_handle(42);
    LoadedModule module;
    ASSERT_NE(module.handle(), nullptr) << dlerror();

    const Calls calls = rec::calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "HUB_provider_library_handle()");
    EXPECT_EQ(calls[1].rfind("HUB_register_interface(42, \"Quarn 3D audio services\", 46, p", 0), 0u);
    EXPECT_EQ(calls[2].rfind("HUB_register_interface(42, \"Quarn 3D sample services\", 8, p", 0), 0u);
    const std::vector<rec::Interface> interfaces = rec::interfaces();
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].rows.size(), 46u);
    EXPECT_EQ(interfaces[1].rows.size(), 8u);

    // The rows were copied during the call; the module's own storage for
    // them is gone, the copies still name every routine.
    size_t functions = 0;
    for (const auto& [name, address] : function_rows()) {
        SCOPED_TRACE(name);
        ++functions;
        const char* exported = name == "Z3D_3D_close_object" ? "Z3D_3D_close_listener" : name.c_str();
        EXPECT_EQ(reinterpret_cast<intptr_t>(dlsym(module.handle(), exported)), address);
    }
    EXPECT_EQ(functions, 42u);
    EXPECT_NE(dlsym(module.handle(), "DllMain"), nullptr);

    const Entries e = resolve_entries();
    EXPECT_STREQ(reinterpret_cast<const char*>(e.query(TOKEN_NAME)), "Dolby Surround");
    EXPECT_EQ(e.query(TOKEN_VERSION), 257);

    const size_t mark = rec::mark();
    module.close();
    EXPECT_EQ(rec::calls_since(mark), Calls{"HUB_unregister_interface(42, p0, 0, p0)"});
    EXPECT_TRUE(rec::interfaces().empty());
}

TEST(LoadedModule, PlaysOneSoundFromAllocationToItsEndThroughTheRows) {
    rec::reset();
    LoadedModule module;
    ASSERT_NE(module.handle(), nullptr) << dlerror();
    const Entries e = resolve_entries();

    ASSERT_EQ(e.activate(1), Z3D_OK);
    const std::vector<HostTimer> timers = rec::timers();
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_EQ(rec::timer(timers[0]).period_us, 100000u);
    EXPECT_EQ(rec::timer(timers[1]).frequency_hz, 30u);
    const HostTimer stream_timer = timers[1];
    EXPECT_EQ(e.query(TOKEN_MAX_SAMPLES), 16);

    void* sample = e.allocate();
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(e.sample_query(sample, TOKEN_DECAY_TIME), 0x3FBF1AA0);
    const std::vector<int16_t> source = pcm();
    const uint32_t bytes = static_cast<uint32_t>(source.size() * 2);
    const SampleDataInfo info{1, source.data(), bytes, 22050, 16, 1};
    ASSERT_EQ(e.set_data(sample, &info), 1);
    EXPECT_EQ(rec::sample2d(FRONT).format, HOST_FORMAT_STEREO_16);
    EXPECT_EQ(rec::sample2d(REAR).flags, HOST_FLAGS_SIGNED);
    EXPECT_EQ(rec::sample2d(REAR).rate, 22050);

    // To the right of the listener: both streams alike, panned full right.
    e.set_position(sample, 10, 0, 0);
    EXPECT_EQ(rec::sample2d(FRONT).volume, 126);
    EXPECT_EQ(rec::sample2d(REAR).volume, 126);
    EXPECT_EQ(rec::sample2d(FRONT).pan, 127);
    // Ahead of it: the rear stream 4 steps down, centred.
    e.set_position(sample, 0, 0, 10);
    e.start(sample);
    EXPECT_EQ(rec::sample2d(FRONT).volume, 126);
    EXPECT_EQ(rec::sample2d(REAR).volume, 122);
    EXPECT_EQ(rec::sample2d(FRONT).pan, 63);
    EXPECT_EQ(e.status(sample), SAMPLE_PLAYING);
    EXPECT_TRUE(rec::sample2d(FRONT).loaded_bytes.empty()) << "the start itself loads nothing";

    // One tick: both report half 0; the whole sound fits into it.
    rec::set_time(1000);
    // Afterwards both keep offering half 0, so only the record's own state
    // decides whether it is fed.
    rec::set_buffer_ready(FRONT, {0, 1, 0, 1, 0, 1}, 0);
    rec::set_buffer_ready(REAR, {0, 1, 0, 1, 0, 1}, 0);
    rec::fire(stream_timer);
    ASSERT_EQ(rec::sample2d(FRONT).loaded_bytes.size(), 1u);
    ASSERT_EQ(rec::sample2d(REAR).loaded_bytes.size(), 1u);
    std::vector<uint8_t> front(HALF, 0);
    std::vector<uint8_t> rear(HALF, 0);
    for (size_t i = 0; i < source.size(); ++i) {
        put16(front, i, source[i], source[i]);
    }
    for (size_t i = 32; i < source.size(); ++i) { // the rear reads 32 samples ahead
        put16(rear, i - 32, source[i], static_cast<int16_t>(~source[i]));
    }
    EXPECT_TRUE(rec::sample2d(FRONT).loaded_bytes[0] == front) << "front stream bytes";
    EXPECT_TRUE(rec::sample2d(REAR).loaded_bytes[0] == rear) << "rear stream bytes";
    EXPECT_EQ(e.offset(sample), bytes);

    // 6000 bytes of 16-bit audio at 22050 Hz play for 136 ms.
    rec::set_time(1135);
    EXPECT_EQ(e.status(sample), SAMPLE_PLAYING);
    rec::set_time(1136);
    EXPECT_EQ(e.status(sample), SAMPLE_DONE);
    EXPECT_EQ(e.active_count(), 1) << "the record itself is still playing";

    // Five more silent fills; the sixth fill at the end marks it done.
    for (int tick = 0; tick < 5; ++tick) {
        rec::fire(stream_timer);
    }
    EXPECT_EQ(rec::sample2d(FRONT).loaded_halves, (std::vector<int32_t>{0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(rec::sample2d(FRONT).loaded_bytes.back(), std::vector<uint8_t>(HALF, 0));
    EXPECT_EQ(e.active_count(), 0);
    rec::fire(stream_timer);
    EXPECT_EQ(rec::sample2d(FRONT).loaded_bytes.size(), 6u) << "a done record is no longer fed";

    e.release(sample);
    EXPECT_EQ(e.status(sample), SAMPLE_FREE);
    ASSERT_EQ(e.activate(0), Z3D_OK);
    EXPECT_EQ(rec::samples_held(), 0);
    EXPECT_EQ(rec::blocks_held(), 0);
    EXPECT_TRUE(rec::timer(stream_timer).released);

    const size_t mark = rec::mark();
    module.close();
    EXPECT_EQ(rec::calls_since(mark), Calls{"HUB_unregister_interface(77, p0, 0, p0)"});
}

TEST(LoadedModule, UnloadWhileActiveStopsAndReleasesTheTimersFirst) {
    rec::reset();
    LoadedModule module;
    ASSERT_NE(module.handle(), nullptr) << dlerror();
    const Entries e = resolve_entries();
    ASSERT_EQ(e.activate(1), Z3D_OK);
    void* sample = e.allocate();
    const std::vector<int16_t> source = pcm();
    const SampleDataInfo info{1, source.data(), static_cast<uint32_t>(source.size() * 2), 22050, 16, 1};
    ASSERT_EQ(e.set_data(sample, &info), 1);
    e.start(sample);

    const size_t mark = rec::mark();
    module.close();

    const Calls calls = rec::calls_since(mark);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "VEX_stop_timer(1)");
    EXPECT_EQ(calls.back(), "HUB_unregister_interface(77, p0, 0, p0)");
    EXPECT_EQ(rec::unregister_calls(), 1);
    for (HostTimer t : rec::timers()) {
        EXPECT_FALSE(rec::timer(t).started);
        EXPECT_TRUE(rec::timer(t).released);
    }
    EXPECT_EQ(rec::samples_held(), 0);
    EXPECT_EQ(rec::blocks_held(), 0);
}

} // namespace
