// What the renderer spends on its report beside the render itself: a whole
// z3d-render run of the 64-source ring scene (linear resampling, the stereo
// written, the default report with its active steering) against the parts
// that only the report needs, each timed alone in the same process and
// alternated with the whole run: parsing the scene, making its sounds, the
// steering table, the passive levels with the sources' probes, and the
// report's text. The bar: those parts at most 5% of the whole. Beside them,
// as a baseline, the scene parsed by nlohmann's parser alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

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
#include "output_file.h"
#include "player.h"
#include "render_run.h"
#include "report.h"
#include "ring_scene.h"
#include "scene.h"

namespace {

constexpr int ROUNDS = 7;
constexpr size_t BLOCK = 1024;

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Times {
    std::vector<double> whole, parse, sounds, steering, levels, report;
    // The steering again with each block fresh in the cache, as the render
    // hands it over, and the copy that makes it so, timed alone.
    std::vector<double> steering_fresh, fresh_copy;
    std::vector<double> exact_parse; // the baseline: nlohmann's parser alone
};

// Per run of the benchmark: its sources and law, and its times.
struct Case {
    int sources = 0;
    bool sinc = false;
    Times times;
};

std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A private folder holding the ring scene of `sources` as ring.json; empty
// when none can be made.
std::filesystem::path ring_folder(int sources) {
    char pattern[] = "/tmp/z3d-report-share-XXXXXX";
    if (!mkdtemp(pattern)) return {};
    const std::filesystem::path dir = pattern;
    std::ofstream(dir / "ring.json") << ring::scene_json(sources);
    return dir;
}

void BM_ReportShare(benchmark::State& state) {
    const int sources = static_cast<int>(state.range(0));
    const bool sinc = state.range(1) != 0;
    const std::filesystem::path dir = ring_folder(sources);
    if (dir.empty()) {
        state.SkipWithError("no private temporary folder");
        return;
    }
    const std::filesystem::path scene_path = dir / "ring.json";

    // The render's stereo and probes, once, for the parts that measure them.
    std::vector<int16_t> stereo;
    std::vector<render::Probe> probes;
    render::Rendered rendered;
    {
        const render::Scene scene = render::load_scene(scene_path);
        render::PlayOptions options;
        options.provider = Z3D_MODULE_PATH;
        options.resampling = sinc ? softhost::Resampling::sinc : softhost::Resampling::linear;
        options.audio.push_back([&stereo](const int16_t* d, size_t n) { stereo.insert(stereo.end(), d, d + 2 * n); });
        options.probes.push_back([&probes](const render::Probe& p) { probes.push_back(p); });
        rendered = render::play_scene(scene, options);
    }
    const int32_t rate = rendered.rate;
    const size_t frames = stereo.size() / 2;
    std::string text;
    {
        std::ifstream in(scene_path);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
        // As load_scene keeps it: room past the end for the quick parser.
        text.reserve(text.size() + render::SCENE_TEXT_ROOM);
    }

    // What each round's quick parse must give.
    const render::Scene reference = render::parse_scene(text, "ring.json", dir, render::Reading::exact_only);

    render::RenderRequest request;
    request.scene_path = scene_path.string();
    request.outputs.stereo = (dir / "ring.wav").string();
    request.provider = Z3D_MODULE_PATH;
    request.resampler = sinc ? "sinc" : "linear";
    cases().push_back({sources, sinc, {}});
    Times& t = cases().back().times;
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
                render::Scene scene =
                    render::parse_scene(text, "ring.json", dir, render::Reading::quick_first, text.capacity());
                const double t1 = process_cpu_seconds();
                // The quick reading is only a figure if it reads the scene
                // the exact one reads, every round.
                if (!(scene == reference)) {
                    state.SkipWithError("the quick parse read another scene than the exact one");
                    return;
                }
                const double t2 = process_cpu_seconds();
                render::load_sounds(scene);
                t.parse.push_back(t1 - t0);
                t.sounds.push_back(process_cpu_seconds() - t2);
                benchmark::DoNotOptimize(scene.sources.size());
            }
            {
                const double t0 = process_cpu_seconds();
                const render::Scene scene = render::parse_scene(text, "ring.json", dir, render::Reading::exact_only);
                t.exact_parse.push_back(process_cpu_seconds() - t0);
                benchmark::DoNotOptimize(scene.sources.size());
            }
            std::vector<render::Steering> steering;
            {
                // As the render feeds it for the report alone: the report's
                // windows, no decode, no plot.
                const double t0 = process_cpu_seconds();
                render::DecodeChain chain(rate, render::DecodeMode::active, render::DecodeLayout::lcrs, nullptr,
                                          {render::REPORT_WINDOW, render::REPORT_WINDOW});
                for (size_t at = 0; at < frames; at += BLOCK) chain.add(stereo.data() + 2 * at, std::min(BLOCK, frames - at));
                chain.finish();
                steering = chain.steering(0);
                t.steering.push_back(process_cpu_seconds() - t0);
            }
            {
                // In the render each block reaches the chain just written by
                // the mix, in the cache; above, the whole stream is read from
                // memory. Here each block is copied to one small buffer first,
                // and the copy alone is timed beside it.
                std::vector<int16_t> block(2 * BLOCK);
                const double t0 = process_cpu_seconds();
                for (size_t at = 0; at < frames; at += BLOCK) {
                    const size_t n = std::min(BLOCK, frames - at);
                    std::copy_n(stereo.data() + 2 * at, 2 * n, block.data());
                    benchmark::DoNotOptimize(block.data());
                    benchmark::ClobberMemory();
                }
                const double t1 = process_cpu_seconds();
                render::DecodeChain chain(rate, render::DecodeMode::active, render::DecodeLayout::lcrs, nullptr,
                                          {render::REPORT_WINDOW, render::REPORT_WINDOW});
                for (size_t at = 0; at < frames; at += BLOCK) {
                    const size_t n = std::min(BLOCK, frames - at);
                    std::copy_n(stereo.data() + 2 * at, 2 * n, block.data());
                    chain.add(block.data(), n);
                }
                chain.finish();
                benchmark::DoNotOptimize(chain.steering(0).size());
                const double t2 = process_cpu_seconds();
                t.fresh_copy.push_back(t1 - t0);
                t.steering_fresh.push_back(t2 - t1);
            }
            std::vector<render::Window> windows;
            {
                // Audio and probes interleaved as the player hands them on.
                const double t0 = process_cpu_seconds();
                render::Analyser levels(rate, frames, render::REPORT_WINDOW);
                const render::ProbeReceiver take_probe = levels.probe_receiver();
                size_t next = 0;
                for (size_t at = 0; at < frames; at += BLOCK) {
                    levels.add_audio(stereo.data() + 2 * at, std::min(BLOCK, frames - at));
                    while (next < probes.size() && probes[next].frame < at + BLOCK) take_probe(probes[next++]);
                }
                while (next < probes.size()) take_probe(probes[next++]);
                windows = levels.finish(rendered.clipped_samples, rendered.underruns);
                t.levels.push_back(process_cpu_seconds() - t0);
            }
            {
                const double t0 = process_cpu_seconds();
                std::ostringstream report;
                render::ReportInfo info;
                info.scene = "ring.json";
                info.provider = Z3D_MODULE_PATH;
                info.decode_mode = "active";
                info.steering = steering;
                render::write_report(report, false, rendered, windows, info);
                t.report.push_back(process_cpu_seconds() - t0);
                benchmark::DoNotOptimize(report.str().size());
            }
        }
    }
    std::filesystem::remove_all(dir);
}
// {sources, 1 for the band-limited law}: the linear law's renders are the
// cheapest, so the report's share is largest there.
BENCHMARK(BM_ReportShare)
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({16, 0})
    ->Args({16, 1})
    ->ArgNames({"sources", "sinc"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The run itself with its report and without one: the audio on standard
// output (a file of this benchmark's here), the report to standard error or,
// quiet, nowhere, so that nothing is probed or measured for it. The
// difference is all the report costs the run: its steering, levels, probes
// and text, not the scene nor the sounds, which any render needs.
struct Cost {
    int sources = 0;
    bool sinc = false;
    std::vector<double> with, without;
};

std::vector<Cost>& costs() {
    static std::vector<Cost> all;
    return all;
}

void BM_ReportCost(benchmark::State& state) {
    const int sources = static_cast<int>(state.range(0));
    const bool sinc = state.range(1) != 0;
    const std::filesystem::path dir = ring_folder(sources);
    if (dir.empty()) {
        state.SkipWithError("no private temporary folder");
        return;
    }
    const std::filesystem::path scene_path = dir / "ring.json";
    render::RenderRequest request;
    request.scene_path = scene_path.string();
    request.outputs.stereo = render::STDOUT_PATH;
    request.provider = Z3D_MODULE_PATH;
    request.resampler = sinc ? "sinc" : "linear";
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int audio = ::open((dir / "audio.wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved < 0 || audio < 0) {
        state.SkipWithError("cannot set standard output aside");
        return;
    }
    costs().push_back({sources, sinc, {}, {}});
    Cost& c = costs().back();
    std::string failure;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS && failure.empty(); ++round) {
            for (const bool reported : {true, false}) {
                (void)::ftruncate(audio, 0);
                (void)::lseek(audio, 0, SEEK_SET);
                ::dup2(audio, STDOUT_FILENO);
                std::ostringstream out, err;
                render::Console console(err, false);
                if (!reported) console.set_verbosity(render::Verbosity::quiet);
                const double t0 = process_cpu_seconds();
                const int status = render::render_scene(request, out, console);
                const double t = process_cpu_seconds() - t0;
                ::dup2(saved, STDOUT_FILENO);
                if (status != 0) failure.append("z3d-render failed: ").append(err.str());
                if (reported && err.str().find("time (s)") == std::string::npos) failure = "no report came";
                (reported ? c.with : c.without).push_back(t);
            }
        }
    }
    ::close(audio);
    ::close(saved);
    std::filesystem::remove_all(dir);
    if (!failure.empty()) state.SkipWithError(failure.c_str());
}
BENCHMARK(BM_ReportCost)
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({16, 0})
    ->Args({16, 1})
    ->ArgNames({"sources", "sinc"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const Case& c : cases()) {
        const Times& t = c.times;
        const double whole = median(t.whole);
        if (whole <= 0.0) continue;
        std::printf("\nThe report's share of a whole run, ring scene of %d sources, %s, 60 s (CPU, medians of %zu\n"
                    "alternated rounds; noisy while the machine is busy):\n",
                    c.sources, c.sinc ? "sinc" : "linear", t.whole.size());
        std::printf("  whole z3d-render run       %8.1f ms\n", whole * 1e3);
        const std::pair<const char*, const std::vector<double>*> parts[] = {
            {"parsing the scene", &t.parse},     {"making its sounds", &t.sounds},
            {"the steering table", &t.steering}, {"levels and probes", &t.levels},
            {"the report's text", &t.report}};
        double all = 0.0;
        for (const auto& [name, samples] : parts) {
            const double m = median(*samples);
            all += m;
            std::printf("  %-26s %8.2f ms  %5.2f%%\n", name, m * 1e3, 100.0 * m / whole);
        }
        std::printf("  together                   %8.2f ms  %5.2f%%  (bar: at most 5%%%s)\n", all * 1e3, 100.0 * all / whole,
                    c.sources == 64 ? "" : "; at 16 sources, as low as it goes");
        const double fresh = median(t.steering_fresh) - median(t.fresh_copy);
        std::printf("  the steering table, each block fresh in the cache as the render gives it: %.2f ms (%.2f%%;\n"
                    "    %.2f ms with the copy that freshens it, %.2f ms the copy alone)\n",
                    fresh * 1e3, 100.0 * fresh / whole, median(t.steering_fresh) * 1e3, median(t.fresh_copy) * 1e3);
        const double exact = median(t.exact_parse), quick = median(t.parse);
        std::printf("  baseline: parsing with nlohmann's parser alone %.2f ms, %.1f x the quick parse's time\n", exact * 1e3,
                    quick > 0.0 ? exact / quick : 0.0);
    }
    for (const Cost& c : costs()) {
        const double with = median(c.with), without = median(c.without);
        if (with <= 0.0) continue;
        std::printf("\nWhat the report costs a run, ring scene of %d sources, %s (CPU, medians of %zu alternated\n"
                    "pairs; the audio on standard output):\n",
                    c.sources, c.sinc ? "sinc" : "linear", c.with.size());
        std::printf("  with the report %8.1f ms, without %8.1f ms: %+.2f ms, %5.2f%% of the run with it%s\n",
                    with * 1e3, without * 1e3, (with - without) * 1e3, 100.0 * (with - without) / with,
                    c.sources == 64 ? " (bar: at most 5%)" : "");
    }
    std::printf("\n");
    return 0;
}
