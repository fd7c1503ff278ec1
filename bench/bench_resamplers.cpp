// The host's resampling laws beside the variable-ratio resamplers of
// libsoxr and libspeexdsp, on one mono 22050 Hz stream each:
//  - quality: the largest line other than the tone (image, alias or floor)
//    of 5 and 9 kHz tones brought up to 44100 and 48000 Hz, and the worst
//    passband gain up to 0.4 x 22050 Hz;
//  - cost: CPU time per output frame of noise through a Doppler-like sweep
//    (the step moves every 10 ms, 0.459 +-2%), against the host's sinc law,
//    and at the sweep's middle step held;
//  - ratio changes: the largest sample step of a low sine whose step jumps,
//    against the sine's own largest step at the highest step.
// The benchmarks time the cost; the rest is measured once, and the whole
// comparison is printed as one table at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "resampler_peers.h"
#include "tone_spectrum.h"

namespace {

using z3d_bench::Contender;
using z3d_bench::LoopedSource;
using z3d_bench::MonoResampler;

constexpr uint32_t kInputRate = 22050;
constexpr double kAmplitude = 0.5;

std::vector<float> sine(double hz, size_t frames) {
    std::vector<float> x(frames);
    for (size_t i = 0; i < frames; ++i)
        x[i] = static_cast<float>(kAmplitude * std::sin(2 * z3d_bench::kPi * hz * static_cast<double>(i) / kInputRate));
    return x;
}

// `frames` output frames of `signal` at the fixed step kInputRate / rate,
// the first `settle` of them (the libraries' delay, the start) dropped.
std::vector<float> resampled(const Contender& c, std::vector<float> signal, uint32_t rate, size_t settle, size_t frames) {
    std::unique_ptr<MonoResampler> r = c.make(LoopedSource(std::move(signal)));
    r->set_step(kInputRate, rate);
    std::vector<float> out(settle + frames);
    r->produce(out.data(), out.size());
    return std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(settle), out.end());
}

struct Quality {
    // Largest line re the tone for 5 kHz at 44100, 48000; 9 kHz at 44100, 48000.
    z3d_bench::Spur spur[4];
    double passband_db = 0;  // the gain furthest from 0 dB
    double change_step_db = 0;
};

constexpr size_t kSettle = 8192;

Quality measure_quality(const Contender& c) {
    Quality q;
    // The tones last longer than the output reads of them: no loop.
    const double tones[] = {5000, 9000};
    const uint32_t rates[] = {44100, 48000};
    for (int t = 0; t < 2; ++t) {
        for (int r = 0; r < 2; ++r) {
            const std::vector<float> out = resampled(c, sine(tones[t], 2 * kInputRate), rates[r], kSettle, 65536);
            q.spur[2 * t + r] = z3d_bench::largest_spur(out, tones[t], rates[r]);
        }
    }
    for (double hz : {100.0, 1000.0, 2000.0, 3000.0, 4000.0, 5000.0, 6000.0, 7000.0, 8000.0, 8820.0}) {
        for (uint32_t rate : rates) {
            const std::vector<float> out = resampled(c, sine(hz, 2 * kInputRate), rate, kSettle, 32768);
            const double gain = 20 * std::log10(z3d_bench::fitted_amplitude(out, hz, rate) / kAmplitude);
            if (std::fabs(gain) > std::fabs(q.passband_db)) q.passband_db = gain;
        }
    }
    // A 441 Hz sine (50 input frames a period, so that it loops without a
    // seam) played at 44100 Hz, its step jumping every 997 frames among
    // sound rates of 19000 to 30001 Hz.
    {
        constexpr double kHz = 441;
        std::unique_ptr<MonoResampler> r = c.make(LoopedSource(sine(kHz, kInputRate)));
        const uint32_t sound_rates[] = {22050, 26000, 19000, 25117, 22050, 30001};
        std::vector<float> out(24 * 997);
        for (size_t round = 0; round < 24; ++round) {
            r->set_step(sound_rates[round % 6], 44100);
            r->produce(out.data() + 997 * round, 997);
        }
        double largest = 0;
        for (size_t i = 2048; i < out.size(); ++i) largest = std::max(largest, static_cast<double>(std::fabs(out[i] - out[i - 1])));
        const double own = 2 * kAmplitude * std::sin(z3d_bench::kPi * kHz * 30001.0 / kInputRate / 44100);
        q.change_step_db = 20 * std::log10(largest / own);
    }
    return q;
}

// The sweep: 100 blocks of 441 frames (one second at 44100 Hz) per
// iteration, the step 0.459 x (1 + 0.02 sin) over 200 blocks. The step is
// a whole playback rate in Hz over the output's rate, as the host is given
// it (libspeexdsp also refuses a change between fractions whose
// denominators multiply past 2^32).
constexpr size_t kBlock = 441;
constexpr size_t kBlocksPerSecond = 100;
constexpr uint32_t kStepDen = 44100;
constexpr uint32_t kMiddleNum = 20242;  // 0.459 x 44100

uint32_t sweep_num(size_t block) {
    const double step = 0.459 * (1 + 0.02 * std::sin(2 * z3d_bench::kPi * static_cast<double>(block % 200) / 200));
    return static_cast<uint32_t>(std::lround(step * kStepDen));
}

std::vector<float> noise() {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> level(-kAmplitude, kAmplitude);
    std::vector<float> x(10 * kInputRate);
    for (float& v : x) v = level(random);
    return x;
}

// The sweep; or, `fixed`, its middle step throughout (what the resampler
// costs when the step holds).
void BM_Resample(benchmark::State& state, const Contender& c, bool fixed) {
    std::unique_ptr<MonoResampler> r;
    try {
        r = c.make(LoopedSource(noise()));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<float> out(kBlock);
    size_t block = 0;
    try {
        r->set_step(fixed ? kMiddleNum : sweep_num(block++), kStepDen);
        r->produce(out.data(), kBlock);  // past the start
        for (auto _ : state) {
            for (size_t b = 0; b < kBlocksPerSecond; ++b) {
                r->set_step(fixed ? kMiddleNum : sweep_num(block++), kStepDen);
                r->produce(out.data(), kBlock);
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock * kBlocksPerSecond));
}

std::string benchmark_name(const std::string& contender, bool fixed) {
    std::string name = fixed ? "fixed_step/" : "doppler_sweep/";
    for (char ch : contender) {
        if (ch == ' ') name += '_';
        else if (ch != '(' && ch != ')') name += ch;
    }
    return name;
}

// The console table, keeping each run's CPU time per iteration (the median
// under --benchmark_repetitions).
class CpuTimeReporter : public benchmark::ConsoleReporter {
public:
    CpuTimeReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.str();
            const double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                seconds_[name] = seconds;
                medians_.insert(name);
            } else if (run.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
                seconds_[name] = seconds;
            }
        }
    }
    std::optional<double> seconds(const std::string& name) const {
        const auto it = seconds_.find(name);
        return it == seconds_.end() ? std::nullopt : std::optional<double>(it->second);
    }

private:
    std::map<std::string, double> seconds_;
    std::set<std::string> medians_;
};

void print_table(const std::vector<Contender>& all, const std::vector<std::optional<Quality>>& quality,
                 const CpuTimeReporter& times) {
    const double frames = static_cast<double>(kBlock * kBlocksPerSecond);
    const std::optional<double> sinc = times.seconds(benchmark_name("softhost sinc", false));
    std::printf("\nResamplers, one mono 22050 Hz stream each (softhost on its %s path)\n",
                softhost::detail::simd_path_name(softhost::detail::choose_simd_path()));
    std::printf("  largest line but the tone, dB re tone @ Hz | worst passband gain to 8820 Hz, dB | CPU per output frame\n"
                "  of the Doppler sweep, x the sinc law's; of its middle step held | largest step at ratio jumps re the\n"
                "  sine's own, dB\n");
    std::printf("  %-16s %-14s %-14s %-14s %-14s %9s %9s %7s %9s %7s\n", "", "5k->44.1k", "5k->48k", "9k->44.1k", "9k->48k",
                "passband", "ns/frame", "x sinc", "fixed ns", "jumps");
    for (size_t i = 0; i < all.size(); ++i) {
        std::printf("  %-16s", all[i].name.c_str());
        if (quality[i]) {
            for (const z3d_bench::Spur& s : quality[i]->spur) std::printf(" %6.1f @%-6.0f", s.db, s.hz);
            std::printf(" %+8.3f", quality[i]->passband_db);
        } else {
            std::printf(" %-14s %-14s %-14s %-14s %9s", "failed", "", "", "", "");
        }
        const std::optional<double> t = times.seconds(benchmark_name(all[i].name, false));
        const std::optional<double> held = times.seconds(benchmark_name(all[i].name, true));
        if (t) std::printf("  %9.2f", *t / frames * 1e9);
        else std::printf("  %9s", "-");
        if (t && sinc) std::printf(" %7.2f", *t / *sinc);
        else std::printf(" %7s", "-");
        if (held) std::printf(" %9.2f", *held / frames * 1e9);
        else std::printf(" %9s", "-");
        if (quality[i]) std::printf(" %+7.1f", quality[i]->change_step_db);
        std::printf("\n");
    }
    for (const std::string& m : z3d_bench::missing_contenders()) std::printf("  left out: %s\n", m.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::vector<Contender> all = z3d_bench::contenders();
    for (const std::string& m : z3d_bench::missing_contenders()) std::printf("bench_resamplers: left out %s\n", m.c_str());
    std::vector<std::optional<Quality>> quality;
    for (const Contender& c : all) {
        try {
            quality.push_back(measure_quality(c));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_resamplers: %s: %s\n", c.name.c_str(), e.what());
            quality.push_back(std::nullopt);
        }
        for (bool fixed : {false, true})
            benchmark::RegisterBenchmark(benchmark_name(c.name, fixed).c_str(), BM_Resample, c, fixed)->Unit(benchmark::kMillisecond);
    }
    CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_table(all, quality, reporter);
    return 0;
}
