// The renderer's pipeline on long and busy work, as whole z3d-render
// processes: what --plot adds to a render of ten minutes and of an hour, the
// peak memory of an hour against ten seconds, of the ring scene's events
// against the same scene without them and of long synthesized sounds against
// short ones; in process, the CPU time of reading the ring scene against a
// plain DOM parse of its text.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "ratio_reporter.h"
#include "ring_scene.h"
#include "scene.h"

namespace {

using z3d_bench::ChildCost;
using z3d_bench::run_child;

std::filesystem::path scratch() {
    static const std::filesystem::path dir = z3d_bench::scratch_folder("z3d-bench-pipeline");
    return dir;
}

// Peak memory per benchmark, for the ratios printed at the end.
std::map<std::string, double>& peaks() {
    static std::map<std::string, double> m;
    return m;
}

void run_render(benchmark::State& state, const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), Z3D_RENDER_PATH);
    args.insert(args.end(), {"--provider", Z3D_MODULE_PATH});
    for (auto _ : state) {
        const ChildCost c = run_child(args);
        if (c.cpu_seconds < 0) {
            state.SkipWithError("z3d-render failed");
            return;
        }
        state.SetIterationTime(c.cpu_seconds);
        state.counters["peak_MiB"] = c.peak_mib;
        peaks()[name] = c.peak_mib;
    }
}

// The built-in demo, lengthened: its sources end early, the render and the
// analysis go on to the end.
void BM_Demo(benchmark::State& state) {
    const std::string seconds = std::to_string(state.range(0));
    const bool plot = state.range(1) != 0;
    std::vector<std::string> args = {"--seconds", seconds, "-o", (scratch() / "demo.wav").string()};
    if (plot) args.insert(args.end(), {"--plot", (scratch() / "demo.svg").string()});
    run_render(state, "demo " + seconds + (plot ? " plot" : ""), args);
}

// The ring scene, or the same without its "events" arrays. Cut out of the
// text rather than through a document: a child's peak memory counts this
// process's own as it was when the child was forked.
std::string ring_file(bool events) {
    const std::filesystem::path p = scratch() / (events ? "ring.json" : "ring-still.json");
    if (!std::filesystem::exists(p)) {
        std::string text = ring::scene_json(64);
        if (!events) {
            const std::string key = ", \"events\": [";
            for (size_t at; (at = text.find(key)) != std::string::npos;) {
                size_t end = at + key.size();
                for (int depth = 1; depth > 0; ++end) depth += text[end] == '[' ? 1 : text[end] == ']' ? -1 : 0;
                text.erase(at, end - at);
            }
        }
        std::ofstream(p) << text;
    }
    malloc_trim(0);
    return p.string();
}

void BM_Ring(benchmark::State& state) {
    const bool events = state.range(0) != 0;
    run_render(state, events ? "ring" : "ring still", {ring_file(events), "-o", (scratch() / "ring.wav").string()});
}

// 64 noises of a given length at 96 kHz, 20 s of them rendered at 96 kHz:
// sounds of 600 s (7.4 GB if they were held whole) are made as they play.
std::string noise_file(int seconds) {
    const std::filesystem::path p = scratch() / ("noise" + std::to_string(seconds) + ".json");
    if (!std::filesystem::exists(p)) {
        std::string text = R"({"duration": 20, "rate": 96000, "sources": [)";
        for (int i = 0; i < 64; ++i) {
            text += (i ? ", " : "") + std::string(R"({"sound": {"type": "noise", "seed": )") + std::to_string(i) +
                    R"(, "duration": )" + std::to_string(seconds) + R"(, "rate": 96000, "amplitude": 0.05}, "position": [)" +
                    std::to_string(i % 8 - 4) + ", 0, " + std::to_string(i / 8 + 1) + "]}";
        }
        std::ofstream(p) << text << "]}";
    }
    malloc_trim(0);
    return p.string();
}

void BM_LongSounds(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    run_render(state, "noise " + std::to_string(seconds),
               {noise_file(seconds), "-o", (scratch() / "noise.wav").string()});
}

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Reading the ring scene as z3d-render does (the sounds synthesized too).
void BM_RingSceneLoad(benchmark::State& state) {
    const std::string path = ring_file(true);
    for (auto _ : state) {
        const double t0 = process_cpu_seconds();
        render::Scene scene = render::load_scene(path);
        state.SetIterationTime(process_cpu_seconds() - t0);
        benchmark::DoNotOptimize(scene.sources.size());
    }
}

// The peer: nlohmann-json's own DOM parse of the same text, nothing more.
void BM_RingSceneDom(benchmark::State& state) {
    const std::string text = ring::scene_json(64);
    for (auto _ : state) {
        const double t0 = process_cpu_seconds();
        nlohmann::json j = nlohmann::json::parse(text);
        state.SetIterationTime(process_cpu_seconds() - t0);
        benchmark::DoNotOptimize(j.size());
    }
}

#define ONE_RUN(bench) BENCHMARK(bench)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)
ONE_RUN(BM_Demo)->Args({10, 0});
// Ten minutes and an hour with and without --plot, five and three times
// each: the median counts.
ONE_RUN(BM_Demo)->Args({600, 0})->Args({600, 1})->Repetitions(5)->ReportAggregatesOnly(true);
ONE_RUN(BM_Demo)->Args({3600, 0})->Args({3600, 1})->Repetitions(3)->ReportAggregatesOnly(true);
ONE_RUN(BM_Ring)->Arg(0)->Arg(1);
ONE_RUN(BM_LongSounds)->Arg(10)->Arg(600);
BENCHMARK(BM_RingSceneLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RingSceneDom)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    z3d_bench::RatioReporter reporter("CPU time against the baseline in the same run");
    reporter.ratio("--plot on a 600 s render (bar: at most 1.10)", "BM_Demo/600/1/iterations:1/repeats:5/manual_time",
                   "BM_Demo/600/0/iterations:1/repeats:5/manual_time");
    reporter.ratio("--plot on a 3600 s render (bar: at most 1.10)", "BM_Demo/3600/1/iterations:1/repeats:3/manual_time",
                   "BM_Demo/3600/0/iterations:1/repeats:3/manual_time");
    reporter.ratio("reading the ring scene / a DOM parse of its text", "BM_RingSceneLoad/iterations:10/manual_time",
                   "BM_RingSceneDom/iterations:10/manual_time");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& p = peaks();
    auto ratio = [&](const char* label, const std::string& a, const std::string& b) {
        if (p.count(a) && p.count(b) && p.at(b) > 0.0) {
            std::printf("%s: %.1f MiB / %.1f MiB = %.2f\n", label, p.at(a), p.at(b), p.at(a) / p.at(b));
        }
    };
    std::printf("\nPeak memory (the process's maximum resident set):\n");
    ratio("3600 s render / 10 s render (bar: at most 1.5)", "demo 3600", "demo 10");
    ratio("ring scene / the same without its events (bar: at most 1.3)", "ring", "ring still");
    ratio("64 noises of 600 s at 96 kHz / of 10 s, 20 s rendered (bounded)", "noise 600", "noise 10");
    std::printf("\n");
    std::filesystem::remove_all(scratch());
    return 0;
}
