// The mixer's laws: resampling, volume, pan, summing and the reverb bus.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>

#include "softhost_support.h"
#include "simd.h"

namespace {

// The output rate these tests assume of the host; it turns seconds into frame numbers, so 0.1 s is
// frame 4410.
constexpr double kOut = 44100;

// The pitch scales with the playback rate: a 1000 Hz tone recorded at 22050 Hz and played at 30697
// comes out at 1000 * 30697 / 22050, about 1392 Hz.
struct RateCase {
    int32_t playback_rate;
    double expected_hz;
};

// Shares its name with the enum softhost::Resampling, so the enum has to be written with its
// namespace in this file.
class Resampling : public ::testing::TestWithParam<RateCase> {};

// A 1 kHz sine recorded at 22050 Hz. Linear interpolation leaves its images
// about 46 dB (2:1) and 50 dB (30697:44100) below the tone; softhost.h
// promises -40 dB.
TEST_P(Resampling, KeepsPitchAndShape) {
    const RateCase c = GetParam();
    softhost::Host host;
    const HostSample s = sht::new_sample();
    VEX_set_sample_playback_rate(s, c.playback_rate);
    // One second holds 1000 whole cycles, so the sine has no seam where its end meets its start.
    // The render below lasts 1.5 s, longer than one pass of the source at either rate.
    sht::Feeder feeder(s, sht::stereo_sine(1000, 22050, 22050, 16000), 4096);
    const sht::Frames out = sht::render_pumped(host, 66150, 1024, [&] { feeder.pump(); });
    // The first quarter second is left out, so that the start of playback does not count as
    // distortion.
    const std::vector<double> left = sht::channel(out, 0, 11025);
    EXPECT_NEAR(sht::measured_frequency(left, kOut), c.expected_hz, c.expected_hz * 0.005);
    EXPECT_LT(sht::distortion_db(left, c.expected_hz, kOut), -40.0);
    EXPECT_EQ(host.statistics().underruns, 0u);
}

// The rate is the test's name, and gtest wants names to be unique, so a second case at the same
// rate needs another naming scheme.
INSTANTIATE_TEST_SUITE_P(Rates, Resampling,
                         ::testing::Values(RateCase{22050, 1000.0}, RateCase{30697, 1000.0 * 30697 / 22050}),
                         [](const auto& info) { return std::to_string(info.param.playback_rate); });

// Volume gives volume / 127. Pan lowers just the far side: up to 64 the right gain is pan / 64,
// above it the left gain is (127 - pan) / 63. Pan 32 thus gives 1 and 0.5, pan 96 gives 31/63 and
// 1. Values out of range count as the nearest end, 200 as 127 and -5 as 0.
struct GainCase {
    int32_t volume;
    int32_t pan;
    double left;   // gain of the left channel
    double right;
};

class Gains : public ::testing::TestWithParam<GainCase> {};

TEST_P(Gains, FollowTheVolumeAndBalanceLaws) {
    const GainCase c = GetParam();
    softhost::Host host;
    const HostSample s = sht::new_sample();
    VEX_set_sample_volume(s, c.volume);
    VEX_set_sample_pan(s, c.pan);
    sht::Feeder feeder(s, sht::constant(64, 16000, 16000), 512);
    const sht::Frames out = sht::render_pumped(host, 200, 200, [&] { feeder.pump(); });
    // The source is constant, so a single frame shows the gain. Frame 100 lies beyond the
    // limiter's look-ahead of about 1 ms (44 frames), during which the output is still silent.
    EXPECT_NEAR(out[2 * 100], 16000 * c.left, 2.0);
    EXPECT_NEAR(out[2 * 100 + 1], 16000 * c.right, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    TellingPoints, Gains,
    ::testing::Values(GainCase{127, 64, 1.0, 1.0}, GainCase{64, 64, 64.0 / 127, 64.0 / 127}, GainCase{0, 64, 0.0, 0.0},
                      GainCase{127, 0, 1.0, 0.0}, GainCase{127, 32, 1.0, 0.5}, GainCase{127, 63, 1.0, 63.0 / 64},
                      GainCase{127, 96, 31.0 / 63, 1.0}, GainCase{127, 127, 0.0, 1.0}, GainCase{127, 200, 0.0, 1.0},
                      GainCase{-5, 64, 0.0, 0.0}));

TEST(Mixing, AnAntiphaseStreamAtCentrePanStaysAntiphase) {
    softhost::Config config;
    config.dither = softhost::Dither::none;  // the arithmetic alone: dither would add its own step to each channel
    softhost::Host host(config);
    const HostSample s = sht::new_sample();
    VEX_set_sample_volume(s, 100);
    sht::Frames source = sht::stereo_sine(441, 44100, 4410, 20000);
    for (size_t i = 0; i < 4410; ++i) source[2 * i + 1] = static_cast<int16_t>(~source[2 * i]);
    sht::Feeder feeder(s, source, 2048);
    const sht::Frames out = sht::render_pumped(host, 20000, 1000, [&] { feeder.pump(); });
    double worst = 0;
    for (size_t i = 0; i < 20000; ++i) worst = std::max(worst, std::abs(out[2 * i] + out[2 * i + 1] + 0.0));
    EXPECT_LE(worst, 2.0);
    EXPECT_GT(sht::rms(sht::channel(out, 0)), 10000.0);
}

TEST(Mixing, WithoutTheLimiterSumsSamplesAndSaturatesWhatPassesSixteenBits) {
    softhost::Host host(sht::exact_config());
    const HostSample a = sht::new_sample();
    const HostSample b = sht::new_sample();
    sht::Feeder fa(a, sht::constant(64, 30000, -30000), 512);
    sht::Feeder fb(b, sht::constant(64, 30000, 1000), 512);
    const sht::Frames out = sht::render_pumped(host, 100, 100, [&] { fa.pump(); fb.pump(); });
    // Index 100 is the left value of frame 50: 30000 + 30000 saturates at 32767, while the right
    // sum, -30000 + 1000, fits.
    EXPECT_EQ(out[100], 32767);
    EXPECT_EQ(out[101], -29000);
    const softhost::Statistics stats = host.statistics();
    // Clipping is counted per channel value: 100 frames with just the left side clipping give 100,
    // not 200. The peak is taken before saturation, hence 60000.
    EXPECT_EQ(stats.clipped_samples, 100u);
    EXPECT_EQ(stats.peak_level, 60000);
}

// The float mix beside the 16-bit one: the same values before rounding,
// and what passes full scale kept instead of saturated.
TEST(Mixing, TheFloatMixIsTheSixteenBitOneUnroundedAndUnsaturated) {
    softhost::Host host(sht::exact_config());
    const HostSample a = sht::new_sample();
    const HostSample b = sht::new_sample();
    VEX_set_sample_volume(a, 100); // a gain that leaves fractions
    sht::Feeder fa(a, sht::constant(64, 30000, -30000), 512);
    sht::Feeder fb(b, sht::constant(64, 30000, 1001), 512);
    fa.pump();
    fb.pump();
    std::vector<int16_t> pcm(200);
    std::vector<float> mix(200);
    host.render(pcm.data(), mix.data(), 100);
    EXPECT_EQ(pcm[100], 32767);
    EXPECT_GT(mix[100], 32767.0f);
    EXPECT_NE(mix[101], std::nearbyint(mix[101]));
    EXPECT_EQ(pcm[101], static_cast<int16_t>(std::lrint(mix[101])));
    EXPECT_THROW(host.render(pcm.data(), nullptr, 10), softhost::Error);
}

// The name becomes part of the gtest name, so it may hold only letters, digits and underscores.
struct MirrorCase {
    const char* name;
    softhost::Resampling law;
    int32_t format;  // HOST_FORMAT_STEREO_8 or _16
    uint32_t flags;
    int32_t playback_rate;
};

class Mirrors : public ::testing::TestWithParam<MirrorCase> {};

// The mixer decodes and resamples one channel where the right one equals
// the left one, its negation or (16-bit) its ones' complement. Each output
// channel must still be what that channel alone gives: a right channel that
// now mirrors the left in each of the ways, now differs (in runs shorter and
// longer than a kernel), comes out as it does played on both sides (the
// left to the bit; the right to the bit with the linear law, within one step
// with the band-limited one, whose complement rounds once more); and every
// instruction set gives the same bytes (the band-limited law within one
// step where it fuses multiply-adds).
TEST_P(Mirrors, EachChannelIsItsOwnWhetherOrNotTheOtherMirrorsIt) {
    const MirrorCase c = GetParam();
    const bool wide = c.format == HOST_FORMAT_STEREO_16;
    constexpr size_t kFrames = 16000;
    const int32_t unit = wide ? 1 : 256;  // 8-bit samples are 16-bit values in steps of 256
    std::vector<int32_t> l(kFrames), r(kFrames);
    // Runs of each relation, shorter and far longer than a kernel's reach.
    const size_t runs[] = {37, 900, 61, 1300, 23, 700, 150};
    size_t run = 0, run_ends = runs[0];
    for (size_t i = 0; i < kFrames; ++i) {
        if (i == run_ends) run_ends += runs[++run % std::size(runs)];
        l[i] = unit * static_cast<int32_t>(std::lround((wide ? 9000 : 90) * std::sin(2 * sht::kPi * 700 * static_cast<double>(i) / 22050)));
        const size_t segment = run % 4;
        r[i] = segment == 0 ? l[i]
               : segment == 1 ? -l[i]
               : segment == 2 && wide ? -l[i] - 1
                                      : unit * static_cast<int32_t>(std::lround((wide ? 7000 : 70) * std::sin(0.3 * static_cast<double>(i))));
    }
    auto render = [&](const std::vector<int32_t>& a, const std::vector<int32_t>& b, const char* simd) {
        if (simd) ::setenv("SOFTHOST_SIMD", simd, 1);
        else ::unsetenv("SOFTHOST_SIMD");
        softhost::Config config = sht::exact_config();
        config.resampling = c.law;
        softhost::Host host(config);
        ::unsetenv("SOFTHOST_SIMD");
        const HostSample s = sht::new_sample();
        VEX_set_sample_type(s, c.format, c.flags);
        VEX_set_sample_playback_rate(s, c.playback_rate);
        const uint32_t bytes = static_cast<uint32_t>(kFrames * (wide ? 4 : 2));
        auto* m = static_cast<uint8_t*>(VEX_mem_alloc_lock(bytes));
        const bool is_signed = (c.flags & HOST_FLAGS_SIGNED) != 0;
        for (size_t i = 0; i < kFrames; ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                const int32_t v = ch == 0 ? a[i] : b[i];
                if (wide) {
                    const uint16_t word = static_cast<uint16_t>(is_signed ? v : v + 32768);
                    std::memcpy(m + 4 * i + 2 * static_cast<size_t>(ch), &word, 2);
                } else {
                    m[2 * i + static_cast<size_t>(ch)] = static_cast<uint8_t>(is_signed ? v / 256 : v / 256 + 128);
                }
            }
        }
        VEX_load_sample_buffer(s, 0, m, bytes);
        const size_t frames = kFrames * 44100 / static_cast<size_t>(c.playback_rate);
        const sht::Frames out = sht::render_pumped(host, frames, 997, [] {});  // runs that end mid-vector
        VEX_end_sample(s);
        VEX_mem_free_lock(m);
        return out;
    };
    const sht::Frames both = render(l, r, nullptr), left = render(l, l, nullptr), right = render(r, r, nullptr);
    ASSERT_EQ(both.size(), left.size());
    ASSERT_EQ(both.size(), right.size());
    size_t left_differs = 0;
    int worst_right = 0;
    for (size_t i = 0; i < both.size() / 2; ++i) {
        left_differs += both[2 * i] != left[2 * i] ? 1 : 0;
        worst_right = std::max(worst_right, std::abs(both[2 * i + 1] - right[2 * i]));
    }
    EXPECT_EQ(left_differs, 0u);
    EXPECT_LE(worst_right, c.law == softhost::Resampling::linear ? 0 : 1);
    EXPECT_GT(sht::rms(sht::channel(both, 1)), 1000.0);
    if (!softhost::detail::processor_has_avx2()) return;
    // The band-limited loop fuses its multiply-adds on processors with FMA:
    // within one 16-bit step of the baseline there, the same bytes elsewhere.
    const int across = c.law == softhost::Resampling::linear ? 0 : 1;
    EXPECT_LE(sht::largest_difference(render(l, r, "baseline"), both), across);
    EXPECT_LE(sht::largest_difference(render(l, l, "baseline"), left), across);
    EXPECT_LE(sht::largest_difference(render(r, r, "baseline"), right), across);
    if (!softhost::detail::processor_has_avx512()) return;
    // The sixteen-lane loops give the fused eight-lane ones' bytes.
    EXPECT_EQ(sht::largest_difference(render(l, r, "avx2"), both), 0);
    EXPECT_EQ(sht::largest_difference(render(l, l, "avx2"), left), 0);
}

// 22050 Hz is exactly half the output rate, 23000 and 30697 give uneven steps, and 61000 lies
// above the output rate, so there the source is stepped through faster than one frame at a time.
INSTANTIATE_TEST_SUITE_P(
    Formats, Mirrors,
    ::testing::Values(MirrorCase{"linear_s16", softhost::Resampling::linear, HOST_FORMAT_STEREO_16, HOST_FLAGS_SIGNED, 23000},
                      MirrorCase{"linear_u16", softhost::Resampling::linear, HOST_FORMAT_STEREO_16, HOST_FLAGS_UNSIGNED, 22050},
                      MirrorCase{"linear_s8", softhost::Resampling::linear, HOST_FORMAT_STEREO_8, HOST_FLAGS_SIGNED, 30697},
                      MirrorCase{"linear_u8_down", softhost::Resampling::linear, HOST_FORMAT_STEREO_8, HOST_FLAGS_UNSIGNED, 61000},
                      MirrorCase{"sinc_s16", softhost::Resampling::sinc, HOST_FORMAT_STEREO_16, HOST_FLAGS_SIGNED, 23000},
                      MirrorCase{"sinc_u16", softhost::Resampling::sinc, HOST_FORMAT_STEREO_16, HOST_FLAGS_UNSIGNED, 22050},
                      MirrorCase{"sinc_s16_down", softhost::Resampling::sinc, HOST_FORMAT_STEREO_16, HOST_FLAGS_SIGNED, 61000},
                      MirrorCase{"sinc_u8", softhost::Resampling::sinc, HOST_FORMAT_STEREO_8, HOST_FLAGS_UNSIGNED, 30697}),
    [](const auto& info) { return std::string(info.param.name); });

// An impulse-like burst into the reverb bus: nothing comes back before the
// pre-delay, and the tail then falls by 60 dB per decay time.
TEST(Reverb, PreDelaysByTheReflectTimeAndDecaysBySixtyDecibelsPerDecayTime) {
    softhost::Host host;
    const HostSample s = sht::new_sample();
    VEX_set_sample_reverb(s, 1.0f, 0.1f, 1.0f);
    sht::Frames source(2 * 88200, 0);
    const sht::Frames burst = sht::stereo_sine(1000, 44100, 441, 20000);
    std::copy(burst.begin(), burst.end(), source.begin());
    sht::Feeder feeder(s, source, 4096);
    const sht::Frames out = sht::render_pumped(host, 88200, 1024, [&] { feeder.pump(); });
    const std::vector<double> left = sht::channel(out, 0);
    auto window = [&](double from, double to) {
        return sht::rms(std::vector<double>(left.begin() + static_cast<long>(from * kOut), left.begin() + static_cast<long>(to * kOut)));
    };
    const double dry_end = (441.0 + host.latency()) / kOut;  // the burst, late by the limiter's look-ahead
    EXPECT_EQ(window(dry_end, 0.1), 0.0) << "silent between the dry burst and the pre-delay";
    EXPECT_GT(window(0.13, 0.25), 10.0);
    EXPECT_NEAR(sht::db(window(0.75, 0.85) / window(0.25, 0.35)), -30.0, 5.0);

    VEX_set_sample_reverb(s, 0.0f, 0.1f, 1.0f);  // send off: only the dry signal
    const HostSample dry = sht::new_sample();
    sht::Feeder dry_feeder(dry, source, 4096);
    VEX_end_sample(s);
    const sht::Frames later = sht::render_pumped(host, 4 * 44100, 4096, [&] { dry_feeder.pump(); });
    const std::vector<double> tail = sht::channel(later, 0, 3 * 44100);
    EXPECT_EQ(sht::rms(std::vector<double>(tail.begin() + 441, tail.end())), 0.0)
        << "the old tail has died away and the dry sample sends nothing";
}

} // namespace
