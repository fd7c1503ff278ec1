// Mixing cost of the software host per 2D sample and second of output,
// against summing the same bytes without resampling, gains or reverb; and
// the real-time factor of module scenes rendered on the virtual clock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "host/host_api.h"
#include "ratio_reporter.h"
#include "softhost/softhost.h"

namespace {

constexpr size_t kOutputRate = 44100;
constexpr size_t kHalfFrames = 8192;
constexpr size_t kChunk = 1024;

// Two halves of a 16-bit stereo tone per stream; the host plays them in
// place, so the benchmark copies nothing.
std::vector<int16_t> source_halves(size_t stream) {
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
    softhost::Host host;
    std::vector<HostSample> samples;
    std::vector<std::vector<int16_t>> data;
    for (size_t s = 0; s < streams; ++s) {
        const HostSample h = VEX_allocate_sample_handle(VEX_primary_digital_driver(0));
        VEX_init_sample(h);
        VEX_set_sample_playback_rate(h, 30697);  // resampled, as under Doppler
        VEX_set_sample_volume(h, 100);
        VEX_set_sample_pan(h, static_cast<int32_t>(s * 8 % 128));
        samples.push_back(h);
        data.push_back(source_halves(s));
    }
    std::vector<int16_t> out(2 * kChunk);
    auto pump = [&] {
        for (size_t s = 0; s < streams; ++s) {
            for (int32_t half = VEX_sample_buffer_ready(samples[s]); half >= 0; half = VEX_sample_buffer_ready(samples[s]))
                VEX_load_sample_buffer(samples[s], half, data[s].data() + 2 * kHalfFrames * static_cast<size_t>(half), kHalfFrames * 4);
        }
    };
    for (auto _ : state) {
        for (size_t done = 0; done < kOutputRate; done += kChunk) {
            pump();
            host.render(out.data(), std::min(kChunk, kOutputRate - done));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["s_per_sample_s"] = benchmark::Counter(static_cast<double>(streams * state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixSamples)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// The baseline: the same streams' bytes summed frame by frame and saturated.
void BM_SumBaseline(benchmark::State& state) {
    const size_t streams = static_cast<size_t>(state.range(0));
    std::vector<std::vector<int16_t>> data;
    for (size_t s = 0; s < streams; ++s) data.push_back(source_halves(s));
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

// 60 s of moving, Doppler-shifted sources through the module, with a
// reverb send, on the virtual clock. rt_factor: seconds of audio per second.
void BM_ModuleScene(benchmark::State& state) {
    const int sources = static_cast<int>(state.range(0));
    constexpr double kSeconds = 60.0;
    static std::vector<int16_t> tone = [] {
        std::vector<int16_t> v(22050);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(12000 * std::sin(2 * 3.14159265358979 * 441 * static_cast<double>(i) / 22050));
        return v;
    }();
    std::vector<int16_t> out(2 * 4096);
    for (auto _ : state) {
        state.PauseTiming();
        {
            softhost::Host host;
            host.load_provider(Z3D_MODULE_PATH);
            const softhost::Interface audio = host.interface(Z3D_AUDIO_INTERFACE_NAME);
            const softhost::Interface sample_services = host.interface(Z3D_SAMPLE_INTERFACE_NAME);
            audio.set_preference("Maximum supported samples", sources);
            auto activate = audio.function<decltype(Z3D_activate)>("Z3D_activate");
            auto allocate = audio.function<decltype(Z3D_allocate_3D_sample_handle)>("Z3D_allocate_3D_sample_handle");
            auto set_data = audio.function<decltype(Z3D_set_3D_sample_data)>("Z3D_set_3D_sample_data");
            auto loop_count = audio.function<decltype(Z3D_set_3D_sample_loop_count)>("Z3D_set_3D_sample_loop_count");
            auto position = audio.function<decltype(Z3D_set_3D_position)>("Z3D_set_3D_position");
            auto velocity = audio.function<decltype(Z3D_set_3D_velocity_vector)>("Z3D_set_3D_velocity_vector");
            auto auto_update = audio.function<decltype(Z3D_3D_auto_update_position)>("Z3D_3D_auto_update_position");
            auto start = audio.function<decltype(Z3D_start_3D_sample)>("Z3D_start_3D_sample");
            if (activate(1) != 0) {
                state.SkipWithError("activation failed");
                break;
            }
            const SampleDataInfo info{1, tone.data(), static_cast<uint32_t>(tone.size() * 2), 22050, 16, 1};
            for (int i = 0; i < sources; ++i) {
                void* s = allocate();
                if (!s) break;
                set_data(s, &info);
                loop_count(s, 0);
                const float a = static_cast<float>(i) * 6.2831853f / static_cast<float>(sources);
                position(s, 60.0f * std::cos(a), 0.0f, 60.0f * std::sin(a));
                velocity(s, -0.02f * std::sin(a), 0.0f, 0.02f * std::cos(a));  // circling the listener
                auto_update(s, 1);
                sample_services.set_sample_preference(s, "Effect volume", 0.2f);
                start(s);
            }
            state.ResumeTiming();
            for (size_t done = 0; done < static_cast<size_t>(kSeconds * kOutputRate); done += 4096) host.render(out.data(), 4096);
            benchmark::DoNotOptimize(out.data());
            state.PauseTiming();
            activate(0);
        }
        state.ResumeTiming();
    }
    state.counters["rt_factor"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModuleScene)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    z3d_bench::RatioReporter reporter("mixer / plain sum (same run)");
    for (const char* n : {"1", "16", "64"}) {
        reporter.ratio(std::string(n) + " samples", std::string("BM_MixSamples/") + n, std::string("BM_SumBaseline/") + n);
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
