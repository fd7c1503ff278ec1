// One stream fill (2 x 32768 output bytes) of 8-bit and 16-bit data, with
// and without a rear lead, beside memcpy of the same number of bytes; and the
// fills of a ring render: every one of 64 records in turn, each looping its
// own second of audio, so that buffers and sources come from beyond the
// nearest caches as they do between two fills of one record in a render.
// Each runs with the widest frame loops the processor has and with the
// baseline ones. After the runs it prints how the encoder's time compares
// with the copy's, and the widest loops' with the baseline's.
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
    encoder_loops = static_cast<int32_t>(state.range(2));
    int32_t half = 0;
    for (auto _ : state) {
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
BENCHMARK(encoder)
    ->ArgNames({"bytes", "advance", "loops"})
    ->ArgsProduct({{1, 2}, {32, 0}, {ENCODER_LOOPS_WIDEST, ENCODER_LOOPS_BASELINE}});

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

// 64 playing records, each looping one second of its own 22050 Hz data,
// the rear leading by 32 samples as after activation.
constexpr int32_t RING_RECORDS = POOL_SIZE;
constexpr size_t RING_SAMPLES = 22050;
std::vector<std::vector<uint8_t>> ring_pcm;

void prepare_ring(int32_t bytes_per_sample) {
    rec::reset(rec::Script{.log_enabled = false});
    ring_pcm.assign(RING_RECORDS, std::vector<uint8_t>(RING_SAMPLES * static_cast<size_t>(bytes_per_sample)));
    for (int32_t k = 0; k < RING_RECORDS; ++k) {
        std::vector<uint8_t>& b = ring_pcm[static_cast<size_t>(k)];
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 37 + 11 + static_cast<size_t>(k) * 5);
        Sample3D& s = sample_pool.records[k];
        s = Sample3D{};
        s.status = SAMPLE_PLAYING;
        s.data = b.data();
        s.length = static_cast<uint32_t>(b.size());
        s.bytes_per_sample = bytes_per_sample;
        s.playback_rate = 22050;
        s.loop_count = 0;
        s.loop_end = -1;
        s.buffer_size = WIDTH;
        for (int i = 0; i < 2; ++i) {
            s.front_buffer[i] = VEX_mem_alloc_lock(WIDTH);
            s.rear_buffer[i] = VEX_mem_alloc_lock(WIDTH);
        }
    }
    rear_advance = 32;
}

// Time per fill, one fill of every record per iteration.
void ring_encoder(benchmark::State& state) {
    prepare_ring(static_cast<int32_t>(state.range(0)));
    encoder_loops = static_cast<int32_t>(state.range(1));
    int32_t half = 0;
    for (auto _ : state) {
        for (int32_t k = 0; k < RING_RECORDS; ++k) {
            Sample3D& s = sample_pool.records[k];
            fill_stream_buffers(s, half);
            benchmark::DoNotOptimize(s.front_buffer[half]);
            benchmark::DoNotOptimize(s.rear_buffer[half]);
        }
        benchmark::ClobberMemory();
        half ^= 1;
    }
    state.SetItemsProcessed(state.iterations() * RING_RECORDS);
    state.SetBytesProcessed(state.iterations() * RING_RECORDS * OUTPUT_BYTES);
}
BENCHMARK(ring_encoder)
    ->ArgNames({"bytes", "loops"})
    ->ArgsProduct({{1, 2}, {ENCODER_LOOPS_WIDEST, ENCODER_LOOPS_BASELINE}});

// The same buffers written by memcpy from each record's own data.
void ring_copy(benchmark::State& state) {
    prepare_ring(2);
    int32_t half = 0;
    for (auto _ : state) {
        for (int32_t k = 0; k < RING_RECORDS; ++k) {
            Sample3D& s = sample_pool.records[k];
            const uint8_t* from = ring_pcm[static_cast<size_t>(k)].data();
            std::memcpy(s.front_buffer[half], from, WIDTH);
            std::memcpy(s.rear_buffer[half], from + 64, WIDTH);
            benchmark::DoNotOptimize(s.front_buffer[half]);
            benchmark::DoNotOptimize(s.rear_buffer[half]);
        }
        benchmark::ClobberMemory();
        half ^= 1;
    }
    state.SetItemsProcessed(state.iterations() * RING_RECORDS);
    state.SetBytesProcessed(state.iterations() * RING_RECORDS * OUTPUT_BYTES);
}
BENCHMARK(ring_copy);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    z3d_bench::RatioReporter reporter("encoder time per fill / memcpy of the same " + std::to_string(OUTPUT_BYTES) +
                                      " bytes:");
    const std::string widest = "/loops:" + std::to_string(ENCODER_LOOPS_WIDEST);
    const std::string baseline = "/loops:" + std::to_string(ENCODER_LOOPS_BASELINE);
    for (const char* shape : {"bytes:1/advance:32", "bytes:1/advance:0", "bytes:2/advance:32", "bytes:2/advance:0"}) {
        const std::string name = std::string("encoder/") + shape;
        reporter.ratio(name + ", widest loops", name + widest, "copy");
        reporter.ratio(name + ", baseline loops", name + baseline, "copy");
    }
    for (const char* width : {"1", "2"}) {
        const std::string name = std::string("ring_encoder/bytes:") + width;
        const std::string label = std::string("64 records in turn, ") + (width[0] == '1' ? "8" : "16") + "-bit";
        reporter.ratio(label + ", widest loops", name + widest, "ring_copy");
        reporter.ratio(label + ", baseline loops", name + baseline, "ring_copy");
    }
    for (const char* name : {"encoder/bytes:2/advance:32", "ring_encoder/bytes:1", "ring_encoder/bytes:2"}) {
        reporter.ratio(std::string(name) + ": widest / baseline loops", name + widest, name + baseline);
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
