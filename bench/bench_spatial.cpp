// Cost of a spatialization, of re-mixing a full pool and of a stream tick
// that fills every one of 64 samples, each against a baseline measured in
// the same run: the bare host calls a spatialization makes, 64 single
// spatializations, and a plain copy of the bytes a tick writes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "provider/callback_gate.h"
#include "provider/provider_state.h"
#include "ratio_reporter.h"
#include "recording_host.h"
#include "provider/module_locks.h"
#include "samples/sample3d.h"
#include "spatial/listener.h"
#include "spatial/mixer.h"
#include "stream/stream_service.h"
#include "z3d_surround.h"

namespace {

uint8_t source[65536];

// A fresh host with its log off and a pool of `count` records holding data,
// spread around the listener, moving, with Doppler on: every spatialization
// takes the full path (volumes, pan, rates).
void set_up_pool(int32_t count, int32_t status) {
    rec::Script script;
    script.log_enabled = false;
    script.log_lock_calls = false;
    script.buffer_ready_default = 0; // every half free: every tick fills every playing sample
    rec::reset(script);

    for (size_t i = 0; i < sizeof source; ++i) source[i] = static_cast<uint8_t>(i * 13);
    sample_pool = SamplePool{};
    sample_pool.sample_count = 0;
    rear_advance = 32;
    open_callbacks(); // as an activation leaves them
    build_pan_table();
    listener = ListenerState{};
    void* l = Z3D_3D_open_listener();
    Z3D_set_3D_position(l, 0, 0, 0);
    Z3D_set_3D_orientation(l, 0, 0, 1, 0, 1, 0);
    Z3D_set_3D_velocity_vector(l, 0, 0, 0);

    for (int32_t i = 0; i < count; ++i) {
        Sample3D& s = sample_pool.records[i];
        s = Sample3D{};
        s.kind = OBJECT_SAMPLE;
        s.status = status;
        s.data = source;
        s.length = sizeof source;
        s.loop_count = 0; // endless, so that every fill encodes data
        s.loop_end = -1;
        s.volume = 127;
        s.playback_rate = 22050;
        s.bytes_per_sample = 1;
        s.position = {static_cast<float>(i % 8) * 10 - 35, 1, static_cast<float>(i / 8) * 10 - 35};
        s.velocity = {0.01f, 0, -0.02f};
        s.max_distance = 1000;
        s.min_distance = 20;
        s.has_data = 1;
        s.doppler_active = 1;
        s.front_sample = VEX_allocate_sample_handle(1);
        s.rear_sample = VEX_allocate_sample_handle(1);
        for (int b = 0; b < 2; ++b) {
            s.front_buffer[b] = VEX_mem_alloc_lock(STREAM_BUFFER_SIZE);
            s.rear_buffer[b] = VEX_mem_alloc_lock(STREAM_BUFFER_SIZE);
        }
        s.buffer_size = STREAM_BUFFER_SIZE;
    }
    sample_pool.sample_count = count;
}

// The host calls of one spatialization of a record that is not playing.
void BM_host_calls_of_a_spatialization(benchmark::State& state) {
    set_up_pool(1, SAMPLE_DONE);
    const Sample3D& s = sample_pool.records[0];
    for (auto _ : state) {
        VEX_lock();
        VEX_set_sample_volume(s.rear_sample, 100);
        VEX_set_sample_volume(s.front_sample, 90);
        VEX_set_sample_pan(s.front_sample, 40);
        VEX_set_sample_playback_rate(s.front_sample, 22000);
        VEX_set_sample_playback_rate(s.rear_sample, 22000);
        VEX_unlock();
    }
}
BENCHMARK(BM_host_calls_of_a_spatialization);

void BM_spatialize_sample(benchmark::State& state) {
    set_up_pool(1, SAMPLE_DONE);
    Sample3D& s = sample_pool.records[0];
    for (auto _ : state) spatialize_sample(s);
}
BENCHMARK(BM_spatialize_sample);

void BM_spatialize_all_samples_64(benchmark::State& state) {
    set_up_pool(64, SAMPLE_DONE);
    for (auto _ : state) spatialize_all_samples();
}
BENCHMARK(BM_spatialize_all_samples_64);

// What one tick writes: both halves of 64 pairs, 2 x 32768 bytes each.
void BM_copy_of_a_tick_s_bytes(benchmark::State& state) {
    set_up_pool(64, SAMPLE_PLAYING);
    for (auto _ : state) {
        for (int32_t i = 0; i < 64; ++i) {
            Sample3D& s = sample_pool.records[i];
            std::memcpy(s.front_buffer[0], source, STREAM_BUFFER_SIZE);
            std::memcpy(s.rear_buffer[0], source + 64, STREAM_BUFFER_SIZE);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 64 * 2 * STREAM_BUFFER_SIZE);
}
BENCHMARK(BM_copy_of_a_tick_s_bytes);

void BM_stream_tick_64_fills(benchmark::State& state) {
    set_up_pool(64, SAMPLE_PLAYING);
    for (auto _ : state) {
        stream_service(0);
        benchmark::ClobberMemory();
    }
    if (rec::call_count("VEX_load_sample_buffer") != 2 * 64 * static_cast<size_t>(state.iterations())) {
        state.SkipWithError("not every sample was filled on every tick");
    }
    state.SetBytesProcessed(state.iterations() * 64 * 2 * STREAM_BUFFER_SIZE);
}
BENCHMARK(BM_stream_tick_64_fills);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    z3d_bench::RatioReporter reporter("ratios (same run)");
    reporter.ratio("spatialize_sample / its bare host calls", "BM_spatialize_sample",
                   "BM_host_calls_of_a_spatialization");
    reporter.ratio("spatialize_all_samples(64) / 64 x spatialize_sample", "BM_spatialize_all_samples_64",
                   "BM_spatialize_sample", 64.0);
    reporter.ratio("stream tick with 64 fills / memcpy of the same bytes", "BM_stream_tick_64_fills",
                   "BM_copy_of_a_tick_s_bytes");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
