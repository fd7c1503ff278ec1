// Mixing cost of the software host per 2D sample and second of output,
// against summing the same bytes without resampling, gains or reverb; and
// the cost of the output stage per frame: the conversion to 16 bits with
// and without dither, the limiter at rest and at work. Whole module scenes
// (the ring) are measured against OpenAL Soft in bench_peer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "host/host_api.h"
#include "limiter.h"
#include "mix_kernels.h"
#include "ratio_reporter.h"
#include "simd.h"
#include "softhost/softhost.h"

namespace {

// Drives the software host through its sample calls and times how long it takes to render one
// second of stereo output, then times a plain sum of the same tones as a floor. Both benchmarks
// build their streams with the same generator, work in chunks of the same size and report the same
// per-stream counter, so their times can be divided. The entry point pairs them by benchmark name
// and prints the ratios after the table.
constexpr size_t kOutputRate = 44100;
constexpr size_t kHalfFrames = 8192;
constexpr size_t kChunk = 1024;

// Two halves of a 16-bit stereo tone per stream; the host plays them in
// place, so the benchmark copies nothing.
std::vector<int16_t> source_halves(size_t stream) {
    // Two halves of 8192 frames with two channels each make 32768 values. The right channel is the
    // left one negated, and each stream's pitch is 10 Hz above the one before.
    std::vector<int16_t> v(2 * 2 * kHalfFrames);
    for (size_t i = 0; i < 2 * kHalfFrames; ++i) {
        const double x = std::sin(2 * 3.14159265358979 * (220.0 + 10.0 * static_cast<double>(stream)) * static_cast<double>(i) / 30697.0);
        v[2 * i] = static_cast<int16_t>(8000 * x);
        v[2 * i + 1] = static_cast<int16_t>(-8000 * x);
    }
    return v;
}

void BM_MixSamples(benchmark::State& state) {
    const size_t streams = static_cast<size_t>(state.range(0));
    softhost::Config config;  // range(1): 0 linear, 1 sinc
    config.resampling = state.range(1) == 0 ? softhost::Resampling::linear : softhost::Resampling::sinc;
    softhost::Host host(config);
    std::vector<HostSample> samples;
    std::vector<std::vector<int16_t>> data;
    for (size_t s = 0; s < streams; ++s) {
        const HostSample h = VEX_allocate_sample_handle(VEX_primary_digital_driver(0));
        VEX_init_sample(h);
        VEX_set_sample_playback_rate(h, 30697);  // resampled, as under Doppler
        VEX_set_sample_volume(h, 100);
        // Pans step by 8 and wrap at 128: stream 15 gets 120, stream 16 starts again at 0.
        VEX_set_sample_pan(h, static_cast<int32_t>(s * 8 % 128));
        samples.push_back(h);
        data.push_back(source_halves(s));
    }
    std::vector<int16_t> out(2 * kChunk);
    // Refills until the host reports no free half, a negative index. Half 1 starts 16384 values
    // into the stream's data. It runs before each render: 1024 output frames use about 713 source
    // frames at this rate, so a half lasts about 11 chunks.
    auto pump = [&] {
        for (size_t s = 0; s < streams; ++s) {
            for (int32_t half = VEX_sample_buffer_ready(samples[s]); half >= 0; half = VEX_sample_buffer_ready(samples[s]))
                VEX_load_sample_buffer(samples[s], half, data[s].data() + 2 * kHalfFrames * static_cast<size_t>(half), kHalfFrames * 4);
        }
    };
    for (auto _ : state) {
        // 44100 is not a multiple of 1024: 43 full chunks are followed by one of 68 frames.
        for (size_t done = 0; done < kOutputRate; done += kChunk) {
            pump();
            host.render(out.data(), std::min(kChunk, kOutputRate - done));
        }
        benchmark::DoNotOptimize(out.data());
    }
    // One iteration is one second of output, so the inverted rate is time / (streams x
    // iterations). With 16 streams at 8 ms an iteration it shows 0.0005.
    state.counters["s_per_sample_s"] = benchmark::Counter(static_cast<double>(streams * state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixSamples)->ArgsProduct({{1, 16, 64}, {0, 1}})->Unit(benchmark::kMillisecond);

// The baseline: the same streams' bytes summed frame by frame and saturated.
void BM_SumBaseline(benchmark::State& state) {
    const size_t streams = static_cast<size_t>(state.range(0));
    std::vector<std::vector<int16_t>> data;
    for (size_t s = 0; s < streams; ++s) data.push_back(source_halves(s));
    // The sum needs 32 bits: 64 streams peaking near 8000 can reach about 512000, far beyond
    // int16_t, before the clamp.
    std::vector<int32_t> bus(2 * kChunk);
    std::vector<int16_t> out(2 * kChunk);
    const size_t source_frames = 2 * kHalfFrames;
    for (auto _ : state) {
        size_t read = 0;
        for (size_t done = 0; done < kOutputRate; done += kChunk) {
            const size_t n = std::min(kChunk, kOutputRate - done);
            std::fill(bus.begin(), bus.end(), 0);
            for (size_t s = 0; s < streams; ++s) {
                const int16_t* src = data[s].data();
                for (size_t i = 0; i < n; ++i) {
                    // One source frame is read per output frame, wrapping after 16384.
                    const size_t f = (read + i) % source_frames;
                    bus[2 * i] += src[2 * f];
                    bus[2 * i + 1] += src[2 * f + 1];
                }
            }
            for (size_t i = 0; i < 2 * n; ++i) out[i] = static_cast<int16_t>(std::clamp(bus[i], -32768, 32767));
            benchmark::DoNotOptimize(out.data());
            read += n;
        }
    }
    state.counters["s_per_sample_s"] = benchmark::Counter(static_cast<double>(streams * state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SumBaseline)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// A second of stereo mix as the output stage sees it: noise at `level`
// (on the 16-bit scale), a few exact zeros among it.
std::vector<float> float_mix(float level) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-level, level);
    std::vector<float> v(2 * kOutputRate);
    for (size_t i = 0; i < v.size(); ++i) v[i] = i % 97 == 0 ? 0.0f : noise(random);
    return v;
}

// Output frames per second of CPU time, a second of output per iteration
// (the copy of the input the limiter's run makes included); its inverse is
// the cost per frame.
benchmark::Counter frame_rate(const benchmark::State& state) {
    return benchmark::Counter(static_cast<double>(kOutputRate) * static_cast<double>(state.iterations()),
                              benchmark::Counter::kIsRate);
}

// The host's conversion of a second of output to 16 bits, in mixing blocks:
// range(0) 0 plain rounding, 1 TPDF dither; on the processor's best path.
void BM_Pcm16(benchmark::State& state) {
    const bool dither = state.range(0) == 1;
    const softhost::detail::SimdPath path = softhost::detail::choose_simd_path();
    const std::vector<float> mix = float_mix(8000.0f);
    std::vector<int16_t> out(mix.size());
    uint32_t index = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < kOutputRate; at += kChunk) {
            const size_t n = 2 * std::min(kChunk, kOutputRate - at);
            if (dither) {
                softhost::detail::to_pcm16_dithered(path, mix.data() + 2 * at, out.data() + 2 * at, n, 1, index);
                index += static_cast<uint32_t>(n);
            } else {
                softhost::detail::to_pcm16(path, mix.data() + 2 * at, out.data() + 2 * at, n);
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames"] = frame_rate(state);
}
BENCHMARK(BM_Pcm16)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Gaussian noise of the given deviation, interleaved stereo: at 10000 a sum
// of many sources whose rare peaks (about 2 frames in 1000) pass full scale,
// as a crowded mix does, so the gain mostly climbs back between them.
std::vector<float> noise_mix(float deviation) {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, deviation);
    std::vector<float> v(2 * kOutputRate);
    for (float& x : v) x = noise(random);
    return v;
}

// The limiter over a second of output in mixing blocks: range(0) 0 a mix
// inside full scale (at rest: its delay alone), 1 one 6 dB over it
// throughout (every frame through the gain's bookkeeping, the gain held),
// 2 a crowded mix with peaks over it here and there (the gain lowered
// throughout and mostly on its way back).
void BM_Limiter(benchmark::State& state) {
    const std::vector<float> mix = state.range(0) == 2 ? noise_mix(10000.0f) : float_mix(state.range(0) == 1 ? 65536.0f : 16000.0f);
    std::vector<float> io(mix.size());
    softhost::Limiter limiter;
    limiter.init(kOutputRate, softhost::Limiter::kFullScale - 1.0f);
    for (auto _ : state) {
        std::copy(mix.begin(), mix.end(), io.begin());
        for (size_t at = 0; at < kOutputRate; at += kChunk) limiter.process(io.data() + 2 * at, std::min(kChunk, kOutputRate - at));
        benchmark::DoNotOptimize(io.data());
    }
    state.counters["frames"] = frame_rate(state);
}
BENCHMARK(BM_Limiter)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    z3d_bench::RatioReporter reporter("mixer / plain sum (same run)");
    for (const char* n : {"1", "16", "64"}) {
        reporter.ratio(std::string(n) + " samples, linear", std::string("BM_MixSamples/") + n + "/0", std::string("BM_SumBaseline/") + n);
        reporter.ratio(std::string(n) + " samples, sinc", std::string("BM_MixSamples/") + n + "/1", std::string("BM_SumBaseline/") + n);
    }
    reporter.ratio("16-bit conversion, dithered / plain", "BM_Pcm16/1", "BM_Pcm16/0");
    reporter.ratio("limiter at work / at rest", "BM_Limiter/1", "BM_Limiter/0");
    reporter.ratio("limiter on a crowded mix / at rest", "BM_Limiter/2", "BM_Limiter/0");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
