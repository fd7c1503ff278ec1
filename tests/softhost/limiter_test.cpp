// The output limiter: its resting path (block moves while nothing in reach
// needs a gain) against its frame-by-frame loop, its ceiling under the worst
// inputs, and from rendered audio that it leaves a mix inside full scale
// untouched and does not distort a sustained overload.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "limiter.h"
#include "softhost_support.h"

namespace {

constexpr uint32_t kRate = 44100;

// Quiet noise with loud bursts here and there, interleaved stereo.
std::vector<float> quiet_with_bursts(size_t frames) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-20000.0f, 20000.0f);
    std::vector<float> v(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        const bool burst = i % 30000 >= 20000 && i % 30000 < 20100;
        const float scale = burst ? 3.0f : 1.0f;
        v[2 * i] = noise(random) * scale;
        v[2 * i + 1] = noise(random) * scale;
    }
    return v;
}

std::vector<float> limited_in_blocks(std::vector<float> v, const std::vector<size_t>& sizes) {
    softhost::Limiter limiter;
    limiter.init(kRate);
    const size_t frames = v.size() / 2;
    for (size_t at = 0, k = 0; at < frames; ++k) {
        const size_t n = std::min(sizes[k % sizes.size()], frames - at);
        limiter.process(v.data() + 2 * at, n);
        at += n;
    }
    return v;
}

TEST(LimiterBlocks, HowTheMixIsCutChangesNoOutputValue) {
    const std::vector<float> in = quiet_with_bursts(3 * kRate);
    // One block: a burst lies in it, so every frame goes through the loop.
    const std::vector<float> whole = limited_in_blocks(in, {in.size()});
    // Blocks shorter than, as long as and longer than the look-ahead; most
    // of them quiet, so they take the resting path.
    const std::vector<float> cut = limited_in_blocks(in, {1, 3, 44, 45, 46, 100, 1024, 7, 4096});
    ASSERT_EQ(whole.size(), cut.size());
    size_t differ = 0;
    for (size_t i = 0; i < whole.size(); ++i) differ += std::memcmp(&whole[i], &cut[i], sizeof(float)) != 0;
    EXPECT_EQ(differ, 0u);
}

TEST(LimiterBlocks, AtRestTheOutputIsTheInputLateByTheLookAhead) {
    const std::vector<float> in = quiet_with_bursts(kRate / 3);  // before the first burst: quiet throughout
    softhost::Limiter probe;
    probe.init(kRate);
    const size_t late = probe.lookahead();
    const std::vector<float> out = limited_in_blocks(in, {1, 45, 2, 300, 44, 46});
    for (size_t i = 0; i < in.size() / 2; ++i) {
        for (size_t c = 0; c < 2; ++c) {
            const float expected = i < late ? 0.0f : in[2 * (i - late) + c];
            ASSERT_EQ(out[2 * i + c], expected) << "frame " << i;
        }
    }
}

// Inputs that try to push a frame past the ceiling; each frame in
// `frames` stereo frames, both channels alike unless `right` says.
struct WorstCase {
    const char* name;
    float (*left)(size_t i);
    float (*right)(size_t i);
};

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const WorstCase kWorst[] = {
    {"spike just over", [](size_t i) { return i == 5000 ? 32768.0f : 0.0f; }, nullptr},
    {"huge spike", [](size_t i) { return i == 5000 ? 1.0e9f : 100.0f; }, nullptr},
    {"largest float", [](size_t i) { return i == 5000 ? -std::numeric_limits<float>::max() : 0.0f; }, nullptr},
    {"step to four times full scale", [](size_t i) { return i < 5000 ? 1000.0f : 131072.0f; }, nullptr},
    {"square wave +6 dB", [](size_t i) { return (i / 441) % 2 ? 65536.0f : -65536.0f; }, nullptr},
    {"square wave in one channel", [](size_t i) { return (i / 100) % 2 ? 40000.0f : -40000.0f; },
     [](size_t) { return 0.0f; }},
    {"every other frame loud", [](size_t i) { return i % 2 ? 50000.0f : -1.0f; }, nullptr},
    {"NaN and infinities among loud frames",
     [](size_t i) { return i % 997 == 0 ? kNaN : i % 991 == 0 ? kInf : 40000.0f * std::sin(0.01f * static_cast<float>(i)); },
     [](size_t i) { return i % 983 == 0 ? -kInf : 40000.0f * std::cos(0.01f * static_cast<float>(i)); }},
};

TEST(LimiterCeiling, NoValueLeavesAboveTheCeilingWhateverComesIn) {
    constexpr size_t kFrames = 30000;
    for (const float ceiling : {softhost::Limiter::kFullScale, softhost::Limiter::kFullScale - 1.0f}) {
        for (const WorstCase& c : kWorst) {
            std::vector<float> v(2 * kFrames);
            for (size_t i = 0; i < kFrames; ++i) {
                v[2 * i] = c.left(i);
                v[2 * i + 1] = c.right ? c.right(i) : c.left(i);
            }
            softhost::Limiter limiter;
            limiter.init(kRate, ceiling);
            uint64_t limited = 0;
            for (size_t at = 0; at < kFrames; at += 512) limited += limiter.process(v.data() + 2 * at, std::min<size_t>(512, kFrames - at));
            float worst = 0;
            for (size_t i = 0; i < v.size(); ++i) {
                ASSERT_TRUE(std::isfinite(v[i])) << c.name << ": value " << i;
                worst = std::max(worst, std::fabs(v[i]));
            }
            EXPECT_LE(worst, ceiling) << c.name;
            EXPECT_GT(limited, 0u) << c.name;
        }
    }
}

// A value that is no number, or infinite, leaves as 0 and changes no other
// frame: a loud tone keeps the gain it has around it.
TEST(LimiterCeiling, ANaNOrAnInfinityDoesNotPoisonItsNeighbours) {
    constexpr size_t kFrames = 20000;
    auto tone = [](size_t i) { return 65536.0f * std::sin(2.0f * 3.14159265f * 100.0f * static_cast<float>(i) / kRate); };
    auto run = [&](float odd) {
        std::vector<float> v(2 * kFrames);
        for (size_t i = 0; i < kFrames; ++i) v[2 * i] = v[2 * i + 1] = tone(i);
        v[2 * 10000] = odd;
        softhost::Limiter limiter;
        limiter.init(kRate);
        limiter.process(v.data(), kFrames);
        return v;
    };
    const std::vector<float> clean = run(tone(10000));
    softhost::Limiter probe;
    probe.init(kRate);
    const size_t late = probe.lookahead();
    for (const float odd : {kNaN, kInf, -kInf}) {
        const std::vector<float> out = run(odd);
        EXPECT_EQ(out[2 * (10000 + late)], 0.0f) << odd;
        size_t differ = 0;
        for (size_t i = 0; i < out.size(); ++i) differ += i != 2 * (10000 + late) && out[i] != clean[i];
        EXPECT_EQ(differ, 0u) << odd;
    }
}

// Two sounds summed in the host, each a `hz` tone at `amplitude` (16-bit
// sources), for `seconds`: the left channel, and the host's counts.
struct Rendered {
    sht::Frames out;
    softhost::Statistics stats;
    uint32_t latency = 0;
};

Rendered two_tones(bool limiter, double hz, double amplitude, double seconds, double second_amplitude) {
    softhost::Config config;
    config.limiter = limiter;
    softhost::Host host(config);
    const size_t period = static_cast<size_t>(std::lround(kRate / hz));  // whole periods: no seam where it loops
    const size_t loop = period * std::max<size_t>(1, 4410 / period);
    const HostSample a = sht::new_sample();
    const HostSample b = sht::new_sample();
    sht::Feeder first(a, sht::stereo_sine(hz, kRate, loop, amplitude), 4410);
    sht::Feeder second(b, sht::stereo_sine(hz, kRate, loop, second_amplitude), 4410);
    Rendered r;
    r.out = sht::render_pumped(host, static_cast<size_t>(seconds * kRate), 1024, [&] {
        first.pump();
        second.pump();
    });
    r.stats = host.statistics();
    r.latency = host.latency();
    return r;
}

// A mix that peaks at 0.992 of full scale comes out exactly as without the
// limiter (late by its look-ahead), dither and all, and no frame counts as
// limited.
TEST(LimiterRendered, AMixInsideFullScaleComesOutByteForByteAsWithoutIt) {
    const double each = 0.992 * 32767 / 2;
    const Rendered with = two_tones(true, 100, each, 1.0, each);
    const Rendered without = two_tones(false, 100, each, 1.0, each);
    ASSERT_GT(with.latency, 0u);
    EXPECT_EQ(without.latency, 0u);
    EXPECT_GT(with.stats.peak_level, 32400);
    EXPECT_EQ(with.stats.limited_frames, 0u);
    const size_t late = with.latency;
    size_t differ = 0;
    for (size_t i = 0; i + 2 * late < with.out.size(); ++i) differ += with.out[i + 2 * late] != without.out[i];
    EXPECT_EQ(differ, 0u);
    for (size_t i = 0; i < 2 * late; ++i) EXPECT_EQ(with.out[i], 0) << "the look-ahead's silence";
}

// A 100 Hz tone 6 dB over full scale, sustained: the gain holds still, so
// the tone keeps its shape. THD from harmonics 2 to 10 (a Blackman-Harris
// window over 1 s, after the first 0.1 s), and every frame after the attack
// counts as limited while nothing clips.
TEST(LimiterRendered, ASustainedOverloadKeepsItsShape) {
    const Rendered r = two_tones(true, 100, 32767, 1.2, 32767);
    EXPECT_EQ(r.stats.clipped_samples, 0u);
    EXPECT_GT(r.stats.limited_frames, static_cast<uint64_t>(1.1 * kRate));
    const std::vector<double> x = sht::channel(r.out, 0, static_cast<size_t>(0.1 * kRate));
    const std::vector<double> second(x.begin(), x.begin() + static_cast<long>(kRate));
    double tone = 0, harmonics = 0;
    auto amplitude_at = [&](double hz) {
        const size_t n = second.size();
        double re = 0, im = 0, sum = 0;
        for (size_t i = 0; i < n; ++i) {
            const double t = 2 * sht::kPi * static_cast<double>(i) / static_cast<double>(n - 1);
            const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
            const double a = 2 * sht::kPi * hz * static_cast<double>(i) / kRate;
            re += w * second[i] * std::cos(a);
            im -= w * second[i] * std::sin(a);
            sum += w;
        }
        return 2.0 * std::hypot(re, im) / sum;
    };
    tone = amplitude_at(100);
    for (int h = 2; h <= 10; ++h) harmonics += std::pow(amplitude_at(100.0 * h), 2);
    const double thd = 10 * std::log10(harmonics / (tone * tone));
    std::printf("  tone %.1f dBFS, THD %.1f dB, %llu frames limited\n", sht::db(tone / 32768), thd,
                static_cast<unsigned long long>(r.stats.limited_frames));
    EXPECT_NEAR(sht::db(tone / 32768), 0.0, 0.2) << "limited to full scale";
    EXPECT_LE(thd, -70.0);
}

// Only frames the limiter lowers count: a render inside full scale counts
// none; a 0.1 s burst over full scale in a quiet tone counts from the
// attack before it to the end of the release after it.
TEST(LimiterRendered, OnlyTheFramesItLowersCountAsLimited) {
    softhost::Host host;
    const HostSample s = sht::new_sample();
    sht::Frames source = sht::stereo_sine(441, kRate, 44100, 10000);
    sht::Feeder quiet(s, source, 4410);
    const sht::Frames before = sht::render_pumped(host, 22050, 1024, [&] { quiet.pump(); });
    EXPECT_EQ(host.statistics().limited_frames, 0u);
    const HostSample loud = sht::new_sample();
    sht::Feeder burst(loud, sht::stereo_sine(1000, kRate, 2205, 30000), 2205);  // two halves: 0.1 s, then it runs out
    burst.pump();
    const sht::Frames after = sht::render_pumped(host, 44100, 1024, [&] { quiet.pump(); });
    const uint64_t limited = host.statistics().limited_frames;
    std::printf("  a 0.1 s burst: %llu frames limited\n", static_cast<unsigned long long>(limited));
    EXPECT_GT(limited, 4410u);
    EXPECT_LT(limited, static_cast<uint64_t>(0.6 * kRate));
    double peak = 0;
    for (int16_t v : after) peak = std::max(peak, std::abs(static_cast<double>(v)));
    EXPECT_LE(peak, 32767);
    EXPECT_EQ(host.statistics().clipped_samples, 0u);
}

} // namespace
