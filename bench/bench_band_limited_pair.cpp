// The band-limited law's cost per voice-frame on a source's two streams
// (a mono front, right == left, and a rear whose right channel is the
// ones' complement of its left): each resampled into the voice buffer and
// added to the bus (the mixer's path for one voice, twice), against both in
// one pass (Resampler::add_pair). range(0): the step, 0 22050 -> 44100 Hz
// (every round of eight outputs on the same fractions), 1 a Doppler step
// just off it. The ratio of the two is printed after the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "mix_kernels.h"
#include "ratio_reporter.h"
#include "resampler.h"
#include "simd.h"

namespace {

using softhost::Resampler;

constexpr size_t kChunk = 512;     // the mixer's chunk of a voice
constexpr size_t kFrames = 44100;  // output frames per iteration
constexpr int kSources = 32;       // enough voices that their input leaves L1, as in a mix

uint64_t step_of(int64_t which) {
    return which == 0 ? Resampler::kOne / 2 : Resampler::kOne / 2 + 123457;
}

struct Stream {
    Resampler r;
    std::vector<float> left, right;
    size_t at = 0;
    bool rear = false;
};

// Feeds what the chunk wants from the stream's looping noise (both
// channels ready: the feeding costs next to nothing).
void feed(Stream& s, uint64_t step) {
    size_t want = s.r.input_wanted(kChunk, step);
    while (want > 0) {
        const size_t n = std::min(want, s.left.size() - s.at);
        std::copy_n(s.left.begin() + static_cast<long>(s.at), n, s.r.input_left());
        std::copy_n(s.right.begin() + static_cast<long>(s.at), n, s.r.input_right());
        s.r.commit(n, s.rear ? softhost::detail::kComplement : softhost::detail::kSame);
        s.at = (s.at + n) % s.left.size();
        want = s.r.input_wanted(kChunk, step);
    }
}

std::vector<Stream> streams() {
    std::vector<Stream> v(2 * kSources);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-20000, 20000);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i].r.reset(softhost::Resampling::sinc);
        v[i].rear = i % 2 == 1;
        for (int k = 0; k < 22050; ++k) {
            const float x = static_cast<float>(noise(random));
            v[i].left.push_back(x);
            v[i].right.push_back(v[i].rear ? -x - 1.0f : x);
        }
    }
    return v;
}

// range(1): 0 voice by voice, 1 in pairs.
void BM_BandLimitedPair(benchmark::State& state) {
    const uint64_t step = step_of(state.range(0));
    const bool pairs = state.range(1) == 1;
    const softhost::detail::SimdPath simd = softhost::detail::choose_simd_path();
    std::vector<Stream> v = streams();
    std::vector<float> bus(2 * kChunk), resampled(2 * kChunk);
    const softhost::detail::GainRun front{{9000.0f / 32768.0f, 7000.0f / 32768.0f}, {0.0f, 0.0f}, 0};
    const softhost::detail::GainRun rear{{3000.0f / 32768.0f, -3000.0f / 32768.0f}, {0.0f, 0.0f}, 0};
    for (auto _ : state) {
        for (size_t done = 0; done < kFrames; done += kChunk) {
            std::fill(bus.begin(), bus.end(), 0.0f);
            for (size_t s = 0; s < v.size(); s += 2) {
                feed(v[s], step);
                feed(v[s + 1], step);
                if (pairs) {
                    Resampler::add_pair(bus.data(), v[s].r, front, v[s + 1].r, rear, kChunk, step, simd);
                } else {
                    for (int k = 0; k < 2; ++k) {
                        const size_t made = v[s + k].r.produce(resampled.data(), kChunk, step, simd);
                        softhost::detail::add_voice(simd, bus.data(), nullptr, resampled.data(), made, k == 0 ? front : rear, 0.0f);
                    }
                }
            }
            benchmark::DoNotOptimize(bus.data());
        }
    }
    // Voice-frames per second of CPU; the inverse is the cost of one.
    state.counters["voice_frames"] = benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(v.size()) *
                                                            static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BandLimitedPair)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    z3d_bench::RatioReporter reporter("band-limited pair in one pass / voice by voice (same run)");
    reporter.ratio("22050 -> 44100 Hz", "BM_BandLimitedPair/0/1", "BM_BandLimitedPair/0/0");
    reporter.ratio("a Doppler step", "BM_BandLimitedPair/1/1", "BM_BandLimitedPair/1/0");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
