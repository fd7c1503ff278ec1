// One stream fill (2 x 32768 output bytes) of 8-bit and 16-bit data, with
// and without a rear lead, beside memcpy of the same number of bytes. After
// the runs it prints how the encoder's throughput compares with the copy's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "provider/provider_state.h"
#include "ratio_reporter.h"
#include "recording_host.h"
#include "samples/sample3d.h"
#include "stream/encoder.h"

namespace {

constexpr int32_t WIDTH = STREAM_BUFFER_SIZE;
// One fill writes a front and a rear half of 32768 bytes each, so 65536 bytes. The 64-bit type
// keeps the product with the iteration count from overflowing.
constexpr int64_t OUTPUT_BYTES = 2 * int64_t{WIDTH};

// Large enough for the longest data used here: 16384 samples of 2 bytes take 32768 of its 65536
// bytes.
std::vector<uint8_t> pcm(2 * WIDTH);

// A playing record whose data fills exactly one buffer half per call.
Sample3D& prepared(int32_t bytes_per_sample, int32_t advance) {
    rec::reset(rec::Script{.log_enabled = false});
    // The cast keeps the low 8 bits; as 37 is odd, the pattern runs through all 256 byte values
    // before it repeats.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 37 + 11);
    Sample3D& s = sample_pool.records[0];
    s = Sample3D{};
    s.status = SAMPLE_PLAYING;
    s.data = pcm.data();
    s.length = static_cast<uint32_t>(WIDTH / 2 * bytes_per_sample);
    s.bytes_per_sample = bytes_per_sample;
    s.playback_rate = 22050;
    s.loop_count = 1;
    s.loop_end = -1;
    s.buffer_size = WIDTH;
    for (int i = 0; i < 2; ++i) {
        s.front_buffer[i] = VEX_mem_alloc_lock(WIDTH);
        s.rear_buffer[i] = VEX_mem_alloc_lock(WIDTH);
    }
    // A global rather than a field of the record, so each preparation sets it again; otherwise the
    // lead of the previous run would carry over into the next.
    rear_advance = advance;
    return s;
}

void encoder(benchmark::State& state) {
    Sample3D& s = prepared(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
    int32_t half = 0;
    for (auto _ : state) {
        // The data lasts for one fill only, so the play position and the end count are rewound
        // before each call. Without this, later iterations would start at the end of the data and
        // time something else.
        s.offset = 0;
        s.end_passes = 0;
        fill_stream_buffers(s, half);
        benchmark::DoNotOptimize(s.front_buffer[half]);
        benchmark::DoNotOptimize(s.rear_buffer[half]);
        benchmark::ClobberMemory();
        half ^= 1;
    }
    state.SetBytesProcessed(state.iterations() * OUTPUT_BYTES);
}
BENCHMARK(encoder)->ArgNames({"bytes", "advance"})->Args({1, 32})->Args({1, 0})->Args({2, 32})->Args({2, 0});

void copy(benchmark::State& state) {
    // Called for the destination buffers alone: the copy never runs the encoder, so neither
    // argument affects it.
    Sample3D& s = prepared(1, 0);
    std::vector<uint8_t> source(WIDTH, 0x5A);
    int32_t half = 0;
    for (auto _ : state) {
        std::memcpy(s.front_buffer[half], source.data(), WIDTH);
        std::memcpy(s.rear_buffer[half], source.data(), WIDTH);
        benchmark::DoNotOptimize(s.front_buffer[half]);
        benchmark::DoNotOptimize(s.rear_buffer[half]);
        benchmark::ClobberMemory();
        half ^= 1;
    }
    state.SetBytesProcessed(state.iterations() * OUTPUT_BYTES);
}
BENCHMARK(copy);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    z3d_bench::RatioReporter reporter("encoder time per fill / memcpy of the same " + std::to_string(OUTPUT_BYTES) +
                                      " bytes:");
    // The name has to match the one BENCHMARK(copy) registers.
    reporter.every_run_against("copy");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
