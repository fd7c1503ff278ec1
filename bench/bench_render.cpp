// The active decoder and the headphone render against the render of a
// 64-source scene whose output they take: the CPU time they add, as a
// fraction of the render's.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "decode_chain.h"
#include "hrtf.h"
#include "player.h"
#include "ratio_reporter.h"
#include "scene.h"

namespace {

constexpr int SOURCES = 64;
constexpr double SECONDS = 10.0;
constexpr int32_t RATE = 44100;

// Counts the CPU time of all threads of this process, so work on helper threads is included and
// waiting is not.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU seconds per iteration, by benchmark.
std::map<std::string, double>& cpu_seconds() {
    // Filled by the two benchmarks under "render" and "listening" and read by main after the runs.
    // A benchmark that was filtered out or skipped leaves no entry.
    static std::map<std::string, double> m;
    return m;
}

// Sixty-four looping tones and noises circling the listener at different
// distances, some ahead, some behind.
render::Scene busy_scene() {
    std::string json = R"({"duration": )" + std::to_string(SECONDS) + R"(, "rate": )" + std::to_string(RATE) +
                       R"(, "sources": [)";
    for (int i = 0; i < SOURCES; ++i) {
        // The velocity set below is at right angles to the position. For i = 16, a is a quarter
        // turn and r is 15 + 3 * 2 = 21, so the source sits at (21, 0, 0) and moves at (0, 0, -3).
        // The radii run from 15 to 33.
        const double a = 2.0 * 3.14159265358979 * i / SOURCES;
        const double r = 15.0 + 3.0 * (i % 7);
        // Odd sources are noises, each with its own seed; even ones are tones from 200 Hz (i = 0)
        // to 2494 Hz (i = 62), so no two sounds are the same.
        const std::string sound = i % 2 ? R"({"type": "noise", "seed": )" + std::to_string(i) + R"(, "duration": 1.0})"
                                        : R"({"type": "tone", "frequency": )" + std::to_string(200 + 37 * i) +
                                              R"(, "duration": 1.0})";
        json += (i ? ", " : "") + std::string(R"({"sound": )") + sound + R"(, "loop_count": 0, "volume": 60, "position": [)" +
                std::to_string(r * std::sin(a)) + ", 0, " + std::to_string(r * std::cos(a)) + R"(], "velocity": [)" +
                std::to_string(3.0 * std::cos(a)) + ", 0, " + std::to_string(-3.0 * std::sin(a)) +
                R"(], "auto_update": true})";
    }
    json += "]}";
    render::Scene scene = render::parse_scene(json, "bench.json", ".");
    // Done here so that callers get a scene with its sounds ready, and BM_Render64 does not time
    // their loading.
    render::load_sounds(scene);
    return scene;
}

// The render's audio: interleaved stereo.
struct Heard {
    std::vector<int16_t> stereo;
    size_t frames() const { return stereo.size() / 2; }
};

const Heard& rendered() {
    // The lambda runs on the first call only; later calls return the same audio without rendering
    // again.
    static const Heard r = [] {
        Heard h;
        render::PlayOptions options;
        options.provider = Z3D_MODULE_PATH;
        // The callback's n counts stereo frames, hence 2 * n samples. It holds h by reference,
        // which works because play_scene is called while h is still alive.
        options.audio.push_back([&h](const int16_t* d, size_t n) { h.stereo.insert(h.stereo.end(), d, d + 2 * n); });
        render::play_scene(busy_scene(), options);
        return h;
    }();
    return r;
}

void BM_Render64(benchmark::State& state) {
    constexpr const char* NAME = "render";
    const render::Scene scene = busy_scene();
    render::PlayOptions options;
    options.provider = Z3D_MODULE_PATH;
    double cpu = 0.0;
    for (auto _ : state) {
        const double t0 = process_cpu_seconds();
        render::Rendered r = render::play_scene(scene, options);
        cpu += process_cpu_seconds() - t0;
        benchmark::DoNotOptimize(r.frame_count);
    }
    cpu_seconds()[NAME] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Render64)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Listening64(benchmark::State& state) {
    constexpr const char* NAME = "listening";
    // Returning before the loop leaves no "listening" entry, so main prints no CPU comparison.
    if (!std::filesystem::exists(render::default_hrtf_path())) {
        state.SkipWithError("no default SOFA file (Debian's libmysofa1 ships it)");
        return;
    }
    // Fetched before the loop, as the first call renders the whole scene, which must not count as
    // decoding time.
    const Heard& r = rendered();
    const render::VirtualSpeakers head = render::load_speakers(render::default_hrtf_path(), RATE);
    double cpu = 0.0;
    // Takes something from every block of output, so the compiler cannot drop the work as unused.
    uint64_t sink = 0;
    for (auto _ : state) {
        const double t0 = process_cpu_seconds();
        // What z3d-render does with --decode and --headphones: the steering
        // for the report and the plot, the decode and the two ears.
        render::DecodeChain chain(RATE, render::DecodeMode::active, render::DecodeLayout::lcrs, &head, {1.0, 0.05});
        chain.on_decode([&sink](const int16_t* d, size_t n) { sink += static_cast<uint64_t>(d[0]) + n; });
        chain.on_headphones([&sink](const int16_t* d, size_t n) { sink += static_cast<uint64_t>(d[0]) + n; });
        // Feeds blocks of 4096 frames, the last one shorter: 441000 frames make 107 full blocks
        // and one of 2728. The index counts frames, so the pointer moves by twice as much.
        for (size_t i = 0; i < r.frames(); i += 4096) chain.add(r.stereo.data() + 2 * i, std::min<size_t>(4096, r.frames() - i));
        // Inside the timed span, so whatever the chain still does at the end of the stream counts
        // too.
        chain.finish();
        cpu += process_cpu_seconds() - t0;
    }
    benchmark::DoNotOptimize(sink);
    cpu_seconds()[NAME] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Listening64)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    z3d_bench::RatioReporter reporter("decoder + headphones / the render (real time, same run)");
    // Iterations(3) adds "/iterations:3" to the run names, so these strings have to change along
    // with it.
    reporter.ratio("64 sources, 10 s", "BM_Listening64/iterations:3", "BM_Render64/iterations:3");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& cpu = cpu_seconds();
    const auto render = cpu.find("render");
    const auto listening = cpu.find("listening");
    // Needs both entries, and a render time above zero for the division. With 2 s for the render
    // and 0.5 s for listening, the line reports 0.25x.
    if (render != cpu.end() && listening != cpu.end() && render->second > 0.0) {
        std::printf("\nCPU time: render %.3f s, decoder + headphones %.3f s: they add %.2fx to the render\n\n",
                    render->second, listening->second, listening->second / render->second);
    }
    return 0;
}
