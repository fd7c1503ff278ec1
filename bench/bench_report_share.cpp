// What the renderer spends on its report beside the render itself: a whole
// z3d-render run of the 64-source ring scene (linear resampling, the stereo
// written, the default report with its active steering) against the parts
// that only the report needs, each timed alone in the same process and
// alternated with the whole run: reading the scene, the steering table and
// the passive levels. The bar: those parts at most 5% of the whole.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis.h"
#include "console.h"
#include "decode_chain.h"
#include "player.h"
#include "render_run.h"
#include "report.h"
#include "ring_scene.h"
#include "scene.h"

namespace {

constexpr int SOURCES = 64;
constexpr int ROUNDS = 7;
constexpr size_t BLOCK = 1024;

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Times {
    std::vector<double> whole, scene, steering, levels;
};

Times& times() {
    static Times t;
    return t;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_ReportShare(benchmark::State& state) {
    char pattern[] = "/tmp/z3d-report-share-XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("no private temporary folder");
        return;
    }
    const std::filesystem::path dir = pattern;
    const std::filesystem::path scene_path = dir / "ring.json";
    std::ofstream(scene_path) << ring::scene_json(SOURCES);

    // The render's stereo, once, for the parts that measure it.
    std::vector<int16_t> stereo;
    int32_t rate = 0;
    {
        const render::Scene scene = render::load_scene(scene_path);
        render::PlayOptions options;
        options.provider = Z3D_MODULE_PATH;
        options.resampling = softhost::Resampling::linear;
        options.audio.push_back([&stereo](const int16_t* d, size_t n) { stereo.insert(stereo.end(), d, d + 2 * n); });
        rate = render::play_scene(scene, options).rate;
    }
    const size_t frames = stereo.size() / 2;

    render::RenderRequest request;
    request.scene_path = scene_path.string();
    request.outputs.stereo = (dir / "ring.wav").string();
    request.provider = Z3D_MODULE_PATH;
    request.resampler = "linear";
    Times& t = times();
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            {
                std::ostringstream out, err;
                render::Console console(err, false);
                const double t0 = process_cpu_seconds();
                const int status = render::render_scene(request, out, console);
                t.whole.push_back(process_cpu_seconds() - t0);
                if (status != 0) {
                    state.SkipWithError(("z3d-render failed: " + err.str()).c_str());
                    return;
                }
            }
            {
                const double t0 = process_cpu_seconds();
                const render::Scene scene = render::load_scene(scene_path);
                t.scene.push_back(process_cpu_seconds() - t0);
                benchmark::DoNotOptimize(scene.sources.size());
            }
            {
                // As the render feeds it for the report alone: the report's
                // windows, no decode, no plot.
                const double t0 = process_cpu_seconds();
                render::DecodeChain chain(rate, render::DecodeMode::active, render::DecodeLayout::lcrs, nullptr,
                                          {render::REPORT_WINDOW, render::REPORT_WINDOW});
                for (size_t at = 0; at < frames; at += BLOCK) chain.add(stereo.data() + 2 * at, std::min(BLOCK, frames - at));
                chain.finish();
                t.steering.push_back(process_cpu_seconds() - t0);
                benchmark::DoNotOptimize(chain.steering(0).size());
            }
            {
                const double t0 = process_cpu_seconds();
                render::Analyser levels(rate, frames, render::REPORT_WINDOW);
                for (size_t at = 0; at < frames; at += BLOCK) levels.add_audio(stereo.data() + 2 * at, std::min(BLOCK, frames - at));
                const auto windows = levels.finish(0, 0);
                t.levels.push_back(process_cpu_seconds() - t0);
                benchmark::DoNotOptimize(windows.size());
            }
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReportShare)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Times& t = times();
    const double whole = median(t.whole);
    if (whole <= 0.0) return 0;
    const double scene = median(t.scene), steering = median(t.steering), levels = median(t.levels);
    std::printf("\nThe report's share of a whole run, ring scene of %d sources, linear, 60 s (CPU, medians of %zu\n"
                "alternated rounds; noisy while the machine is busy):\n", SOURCES, t.whole.size());
    std::printf("  whole z3d-render run       %8.1f ms\n", whole * 1e3);
    std::printf("  reading the scene          %8.1f ms  %5.1f%%\n", scene * 1e3, 100.0 * scene / whole);
    std::printf("  the steering table         %8.1f ms  %5.1f%%\n", steering * 1e3, 100.0 * steering / whole);
    std::printf("  the passive levels         %8.1f ms  %5.1f%%\n", levels * 1e3, 100.0 * levels / whole);
    const double all = scene + steering + levels;
    std::printf("  together                   %8.1f ms  %5.1f%%  (bar: at most 5%%)\n\n", all * 1e3, 100.0 * all / whole);
    return 0;
}
