// Dither on the host's 16-bit output: what it does to a quiet tone's
// harmonics, that silence stays exact zeros, that it is the same on every
// instruction set and wherever a render is cut, and the law of the noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "mix_kernels.h"
#include "simd.h"
#include "softhost_support.h"

namespace {

constexpr double kRate = 44100;

std::vector<softhost::detail::SimdPath> paths() {
    std::vector<softhost::detail::SimdPath> p{softhost::detail::SimdPath::baseline};
#if SOFTHOST_HAS_AVX2_PATH
    if (softhost::detail::processor_has_avx2()) p.push_back(softhost::detail::SimdPath::avx2);
#endif
    return p;
}

// The amplitude of x at hz through a 4-term Blackman-Harris window: the
// windowed DFT at that frequency, scaled so that a sine reads its amplitude.
double amplitude_at(const std::vector<double>& x, double hz) {
    const size_t n = x.size();
    const double a = 2 * sht::kPi * hz / kRate;
    const double cr = std::cos(a), ci = std::sin(a);
    double re = 0, im = 0, pr = 1, pi = 0, sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = 2 * sht::kPi * static_cast<double>(i) / static_cast<double>(n - 1);
        const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        re += w * x[i] * pr;
        im -= w * x[i] * pi;
        sum += w;
        const double nr = pr * cr - pi * ci;
        pi = pr * ci + pi * cr;
        pr = nr;
    }
    return 2.0 * std::hypot(re, im) / sum;
}

// A 1 kHz tone of a 16-bit sound at 0.02 of full scale, played at volume 1
// (-79 dBFS in the mix), rendered for 3 s after a settling half second:
// its left channel.
std::vector<double> quiet_tone(softhost::Dither dither) {
    softhost::Config config;
    config.dither = dither;
    softhost::Host host(config);
    const HostSample s = sht::new_sample();
    VEX_set_sample_volume(s, 1);
    // 441 frames hold 10 whole periods: the loop has no seam.
    sht::Feeder feeder(s, sht::stereo_sine(1000, kRate, 441, 0.02 * 32768), 4410);
    const size_t settle = static_cast<size_t>(kRate / 2), frames = static_cast<size_t>(3 * kRate);
    const sht::Frames out = sht::render_pumped(host, settle + frames, 1024, [&] { feeder.pump(); });
    return sht::channel(out, 0, settle);
}

struct ToneCase {
    softhost::Dither dither;
    const char* name;
    double worst_at_most;   // the loudest harmonic, dB under the tone
    double worst_at_least;
};

class QuietTone : public ::testing::TestWithParam<ToneCase> {};

// Undithered, rounding a tone of a few steps distorts it (odd harmonics
// some 38 dB down); with TPDF dither every harmonic sinks into the noise.
TEST_P(QuietTone, HarmonicsTwoToTenStayUnderTheTone) {
    const ToneCase c = GetParam();
    const std::vector<double> x = quiet_tone(c.dither);
    const double tone = amplitude_at(x, 1000);
    EXPECT_NEAR(sht::db(tone / 32768.0), sht::db(0.02 / 127), 0.3) << "the tone plays at its level";
    double worst = -300, power = 0;
    for (int h = 2; h <= 10; ++h) {
        const double level = sht::db(amplitude_at(x, 1000.0 * h) / tone);
        std::printf("  %s: harmonic %d at %.1f dB\n", c.name, h, level);
        worst = std::max(worst, level);
        power += std::pow(10.0, level / 10);
    }
    std::printf("  %s: THD (harmonics 2 to 10) %.1f dB\n", c.name, 10 * std::log10(power));
    EXPECT_LE(worst, c.worst_at_most);
    EXPECT_GE(worst, c.worst_at_least);
}

INSTANTIATE_TEST_SUITE_P(Dither, QuietTone,
                         ::testing::Values(ToneCase{softhost::Dither::tpdf, "tpdf", -48.0, -300.0},
                                           ToneCase{softhost::Dither::none, "none", -30.0, -45.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// No dither where the mix is exactly 0: a silent sample, a sample at volume
// 0, the channel a full pan silences, and the host with nothing to play.
TEST(Dither, DigitalSilenceStaysExactZeros) {
    softhost::Host host;  // dither on: the default
    const HostSample quiet = sht::new_sample();
    sht::Feeder zeros(quiet, sht::constant(1024, 0, 0), 1024);
    const HostSample muted = sht::new_sample();
    VEX_set_sample_volume(muted, 0);
    sht::Feeder loud(muted, sht::stereo_sine(440, kRate, 4410, 20000), 2048);
    const sht::Frames silence = sht::render_pumped(host, 22050, 1000, [&] { zeros.pump(); loud.pump(); });
    for (size_t i = 0; i < silence.size(); ++i) ASSERT_EQ(silence[i], 0) << "value " << i;

    VEX_set_sample_volume(muted, 127);
    VEX_set_sample_pan(muted, 0);  // the right channel silent, once the gains have ramped there
    sht::render_pumped(host, 2048, 1024, [&] { zeros.pump(); loud.pump(); });
    const sht::Frames left_only = sht::render_pumped(host, 22050, 1000, [&] { zeros.pump(); loud.pump(); });
    EXPECT_GT(sht::rms(sht::channel(left_only, 0)), 10000.0);
    for (size_t i = 0; i < 22050; ++i) ASSERT_EQ(left_only[2 * i + 1], 0) << "right channel, frame " << i;
}

// The same calls give the same bytes however the render is cut into calls:
// the dither is numbered by the frame, not drawn per call.
TEST(Dither, TheSameCallsGiveTheSameBytesHoweverTheRenderIsCut) {
    auto render = [](std::vector<size_t> chunks) {
        softhost::Host host;
        const HostSample s = sht::new_sample();
        VEX_set_sample_volume(s, 3);
        sht::Feeder feeder(s, sht::stereo_sine(997, kRate, 4410, 3000), 512);
        sht::Frames out;
        for (size_t k = 0; out.size() < 2 * 30000; ++k) {
            feeder.pump();
            const sht::Frames part = host.render(chunks[k % chunks.size()]);
            out.insert(out.end(), part.begin(), part.end());
        }
        out.resize(2 * 30000);
        return out;
    };
    const sht::Frames whole = render({256});
    EXPECT_TRUE(whole == render({256})) << "a second render";
    EXPECT_TRUE(whole == render({1, 255, 17, 239, 256})) << "cut elsewhere";
    softhost::Config plain;
    plain.dither = softhost::Dither::none;
    size_t differ = 0;
    {
        softhost::Host host(plain);
        const HostSample s = sht::new_sample();
        VEX_set_sample_volume(s, 3);
        sht::Feeder feeder(s, sht::stereo_sine(997, kRate, 4410, 3000), 512);
        const sht::Frames undithered = sht::render_pumped(host, 30000, 256, [&] { feeder.pump(); });
        for (size_t i = 0; i < whole.size(); ++i) differ += whole[i] != undithered[i];
    }
    EXPECT_GT(differ, whole.size() / 4) << "the dither was there to compare";
}

// The kernel: every path gives the same values, in the eight-wide loop and
// its tail, wherever the sequence starts; the added noise is triangular
// from -1 to 1 step (mean 0, variance 1/6), so the error of the rounding is
// at most 1.5 steps with a variance of 1/12 + 1/6; 0 stays 0, NaN becomes 0.
TEST(Dither, EveryPathGivesTheSameValuesAndTheNoiseIsTriangular) {
    constexpr size_t kValues = 200003;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> level(-3000.0f, 3000.0f);
    std::vector<float> in(kValues);
    for (float& v : in) v = level(random);
    in[5] = 0.0f;
    in[100] = std::numeric_limits<float>::quiet_NaN();
    in[101] = 32767.9f;
    in[102] = -1.0e30f;
    in[kValues - 1] = 0.0f;  // in the tail
    const std::vector<softhost::detail::SimdPath> all = paths();
    std::vector<int16_t> first;
    uint64_t first_clipped = 0;
    for (const auto path : all) {
        for (const size_t cut : {size_t{0}, size_t{5}, size_t{8}, size_t{1003}}) {
            std::vector<int16_t> out(kValues, 7);
            uint64_t nans = 0, more_nans = 0;
            uint64_t clipped = softhost::detail::to_pcm16_dithered(path, in.data(), out.data(), cut, 99, 12345, &nans);
            clipped += softhost::detail::to_pcm16_dithered(path, in.data() + cut, out.data() + cut, kValues - cut, 99,
                                                           12345 + static_cast<uint32_t>(cut), &more_nans);
            EXPECT_EQ(nans + more_nans, 1u);
            EXPECT_GE(clipped, 1u);  // -1e30, and 32767.9 unless the dither takes it down
            if (first.empty()) {
                first = out;
                first_clipped = clipped;
            } else {
                EXPECT_TRUE(out == first) << "path " << static_cast<int>(path) << ", cut at " << cut;
                EXPECT_EQ(clipped, first_clipped) << "path " << static_cast<int>(path) << ", cut at " << cut;
            }
        }
    }
    EXPECT_EQ(first[5], 0);
    EXPECT_EQ(first[kValues - 1], 0);
    EXPECT_EQ(first[100], 0);
    EXPECT_EQ(first[102], -32768);
    double sum = 0, squares = 0, worst = 0;
    size_t n = 0;
    for (size_t i = 0; i < kValues; ++i) {
        if (i == 5 || (i >= 100 && i <= 102) || i == kValues - 1) continue;
        const double e = first[i] - static_cast<double>(in[i]);
        sum += e;
        squares += e * e;
        worst = std::max(worst, std::abs(e));
        ++n;
    }
    EXPECT_NEAR(sum / static_cast<double>(n), 0.0, 0.005);
    EXPECT_NEAR(squares / static_cast<double>(n), 1.0 / 12 + 1.0 / 6, 0.005);
    EXPECT_LT(worst, 1.5);
    // Another seed is another sequence.
    std::vector<int16_t> other(kValues);
    softhost::detail::to_pcm16_dithered(all[0], in.data(), other.data(), kValues, 100, 12345);
    EXPECT_FALSE(other == first);
}

} // namespace
