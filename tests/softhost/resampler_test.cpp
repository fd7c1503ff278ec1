// The resampling laws, judged from rendered tones: images, aliases and
// passband of the band-limited law, and rate changes without a step.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resampler.h"
#include "softhost_support.h"
#include "simd.h"

namespace {

constexpr double kAmplitude = 24000;  // about -2.7 dBFS: room for 16-bit noise far below the bars

softhost::Config config(uint32_t output_rate, softhost::Resampling law) {
    softhost::Config c;
    c.output_rate = output_rate;
    c.resampling = law;
    return c;
}

// Renders a tone of `hz` recorded at `sound_rate` and played at that rate;
// the left channel after the first quarter second.
std::vector<double> render_tone(double hz, int32_t sound_rate, uint32_t output_rate, softhost::Resampling law) {
    softhost::Host host(config(output_rate, law));
    const HostSample s = sht::new_sample();
    VEX_set_sample_playback_rate(s, sound_rate);
    // Halves long enough for two render blocks at the step, so that none
    // runs dry (nor fades as if about to).
    const size_t half = std::max<size_t>(4096, 2048 * (static_cast<size_t>(sound_rate) / output_rate + 1));
    sht::Feeder feeder(s, sht::stereo_sine(hz, sound_rate, static_cast<size_t>(sound_rate), kAmplitude), half);
    const sht::Frames out = sht::render_pumped(host, 2 * output_rate, 1024, [&] { feeder.pump(); });
    EXPECT_EQ(host.statistics().underruns, 0u);
    return sht::channel(out, 0, output_rate / 4);
}

struct ImageCase {
    double hz;
    uint32_t output_rate;
    double bound_db;  // everything but the tone, relative to it
};

class BandLimitedImages : public ::testing::TestWithParam<ImageCase> {};

// A 22050 Hz sound brought up to 44100 and 48000 Hz: the residual is the sum
// of every image and alias (plus the 16-bit noise of input and output), so
// each of them lies below the bound.
TEST_P(BandLimitedImages, StayBelowTheBound) {
    const ImageCase c = GetParam();
    const std::vector<double> left = render_tone(c.hz, 22050, c.output_rate, softhost::Resampling::sinc);
    const double distortion = sht::distortion_db(left, c.hz, c.output_rate);
    std::printf("  %5.0f Hz at %5u Hz: images and aliases %.1f dB below the tone (bound %.0f)\n", c.hz, c.output_rate,
                -distortion, -c.bound_db);
    EXPECT_LE(distortion, c.bound_db);
}

INSTANTIATE_TEST_SUITE_P(Tones, BandLimitedImages,
                         ::testing::Values(ImageCase{5000, 44100, -80}, ImageCase{5000, 48000, -80},
                                           ImageCase{9000, 44100, -75}, ImageCase{9000, 48000, -75},
                                           ImageCase{1000, 48000, -80}),
                         [](const auto& info) {
                             return std::to_string(static_cast<int>(info.param.hz)) + "Hz_at_" +
                                    std::to_string(info.param.output_rate);
                         });

struct PassbandCase {
    int32_t sound_rate;
    double hz;
    uint32_t output_rate;
};

class BandLimitedPassband : public ::testing::TestWithParam<PassbandCase> {};

// Flat within 0.1 dB up to 0.4 x the sound's rate, brought up or down.
TEST_P(BandLimitedPassband, IsFlat) {
    const PassbandCase c = GetParam();
    const std::vector<double> left = render_tone(c.hz, c.sound_rate, c.output_rate, softhost::Resampling::sinc);
    const double gain = sht::db(sht::fit_sine(left, c.hz, c.output_rate).amplitude / kAmplitude);
    std::printf("  %d Hz sound, %5.0f Hz at %5u Hz: %+.4f dB\n", c.sound_rate, c.hz, c.output_rate, gain);
    EXPECT_NEAR(gain, 0.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Tones, BandLimitedPassband,
                         ::testing::Values(PassbandCase{22050, 100, 44100}, PassbandCase{22050, 3000, 48000},
                                           PassbandCase{22050, 7000, 44100}, PassbandCase{22050, 8820, 44100},
                                           PassbandCase{22050, 8820, 48000}, PassbandCase{48000, 17000, 44100},
                                           PassbandCase{96000, 10000, 44100}, PassbandCase{192000, 3000, 8000},
                                           PassbandCase{384000, 3000, 8000}, PassbandCase{384000, 1000, 8000}),
                         [](const auto& info) {
                             return std::to_string(info.param.sound_rate) + "_" + std::to_string(static_cast<int>(info.param.hz)) +
                                    "Hz_at_" + std::to_string(info.param.output_rate);
                         });

// Above the output rate the kernel cuts at the output's Nyquist frequency:
// a 30 kHz tone of a 96 kHz sound does not fold down to 14.1 kHz.
TEST(BandLimited, FiltersWhatLiesAboveTheOutputsNyquistFrequency) {
    const std::vector<double> sinc = render_tone(30000, 96000, 44100, softhost::Resampling::sinc);
    EXPECT_LT(sht::db(sht::rms(sinc) / (kAmplitude / std::sqrt(2.0))), -75.0);
    const std::vector<double> linear = render_tone(30000, 96000, 44100, softhost::Resampling::linear);
    EXPECT_GT(sht::db(sht::rms(linear) / (kAmplitude / std::sqrt(2.0))), -20.0) << "the linear law aliases, as documented";
}

// Renders a tone of `hz` recorded at `sound_rate` and played at
// `playback_rate` (a Doppler step: the pitch rises by playback / sound
// rate); the left channel after the first quarter second.
std::vector<double> render_played(double hz, int32_t sound_rate, int32_t playback_rate, uint32_t output_rate) {
    softhost::Host host(config(output_rate, softhost::Resampling::sinc));
    const HostSample s = sht::new_sample();
    VEX_set_sample_playback_rate(s, playback_rate);
    // Halves long enough for a render block at the step, so that none runs dry.
    const size_t step = static_cast<size_t>(playback_rate) / output_rate + 1;
    sht::Feeder feeder(s, sht::stereo_sine(hz, sound_rate, static_cast<size_t>(sound_rate), kAmplitude), 1024 * step);
    const sht::Frames out = sht::render_pumped(host, 2 * output_rate, 512, [&] { feeder.pump(); });
    EXPECT_EQ(host.statistics().underruns, 0u);
    return sht::channel(out, 0, output_rate / 4);
}

struct AliasCase {
    const char* name;
    int32_t sound_rate;
    double hz;
    int32_t playback_rate;
    uint32_t output_rate;
};

class BandLimitedAliases : public ::testing::TestWithParam<AliasCase> {};

// Steps above 1: a tone that comes out just above the output's Nyquist
// frequency (10% and 13% above it, and a Doppler step that doubles a
// 9 kHz tone) would fold back into the band; what the render holds is that
// alias (and the 16-bit noise), relative to the tone.
TEST_P(BandLimitedAliases, StayBelowSeventyFiveDecibels) {
    const AliasCase c = GetParam();
    const std::vector<double> left = render_played(c.hz, c.sound_rate, c.playback_rate, c.output_rate);
    const double alias = sht::db(sht::rms(left) / (kAmplitude / std::sqrt(2.0)));
    std::printf("  %s: alias %.1f dB under the tone (bound 75)\n", c.name, -alias);
    EXPECT_LE(alias, -75.0);
}

INSTANTIATE_TEST_SUITE_P(Tones, BandLimitedAliases,
                         ::testing::Values(AliasCase{"25 kHz of a 96 kHz sound at 44.1 kHz", 96000, 25000, 96000, 44100},
                                           AliasCase{"4.4 kHz of a 22.05 kHz sound at 8 kHz", 22050, 4400, 22050, 8000},
                                           AliasCase{"9 kHz played twice as fast at 22.05 kHz", 22050, 9000, 44100, 22050},
                                           AliasCase{"9 kHz played twice as fast at 24 kHz", 22050, 9000, 44100, 24000},
                                           AliasCase{"4.4 kHz of a 48 kHz sound at 8 kHz", 48000, 4400, 48000, 8000},
                                           AliasCase{"4.4 kHz of a 96 kHz sound at 8 kHz", 96000, 4400, 96000, 8000},
                                           AliasCase{"4.4 kHz of a 160 kHz sound at 8 kHz", 160000, 4400, 160000, 8000},
                                           AliasCase{"4.4 kHz of a 192 kHz sound at 8 kHz: 24 x", 192000, 4400, 192000, 8000},
                                           AliasCase{"30 kHz of a 192 kHz sound at 8 kHz: folds to 2 kHz", 192000, 30000, 192000,
                                                     8000},
                                           AliasCase{"4.4 kHz of a 384 kHz sound at 8 kHz: 48 x", 384000, 4400, 384000, 8000},
                                           AliasCase{"90 kHz of a 384 kHz sound at 8 kHz: folds to 2 kHz", 384000, 90000, 384000,
                                                     8000},
                                           AliasCase{"253 Hz of a 22.05 kHz sound played at 384 kHz at 8 kHz: a 48 x Doppler step",
                                                     22050, 253, 384000, 8000},
                                           AliasCase{"4.84 kHz of a 384 kHz sound at 8.8 kHz: 43.6 x", 384000, 4840, 384000, 8800},
                                           AliasCase{"2.2 kHz of a 96 kHz sound played at 384 kHz at 16 kHz: 24 x", 96000, 2200,
                                                     384000, 16000}),
                         [](const auto& info) {
                             return std::to_string(info.param.sound_rate) + "_" + std::to_string(static_cast<int>(info.param.hz)) +
                                    "Hz_x" + std::to_string(info.param.playback_rate) + "_at_" +
                                    std::to_string(info.param.output_rate);
                         });

// Near the sound's Nyquist frequency, brought up: a 10 kHz tone of a
// 22050 Hz sound leaves its image at 12.05 kHz at least 60 dB down; the
// tone lies on the kernel's slope (about 3 dB down).
TEST(BandLimited, KeepsTheImageOfTheUpperPassbandDown) {
    const std::vector<double> left = render_tone(10000, 22050, 44100, softhost::Resampling::sinc);
    const double distortion = sht::distortion_db(left, 10000, 44100);
    std::printf("  10 kHz at 44100 Hz: image %.1f dB below the tone (bound 60)\n", -distortion);
    EXPECT_LE(distortion, -60.0);
    const double gain = sht::db(sht::fit_sine(left, 10000, 44100).amplitude / kAmplitude);
    std::printf("  10 kHz at 44100 Hz: %+.3f dB\n", gain);
    EXPECT_GT(gain, -6.0) << "the tone itself passes, on the kernel's slope";
}

struct RateCase {
    softhost::Resampling law;
    uint32_t output_rate;  // 48000: every step below 1; 24000: steps on both sides of 1
};

class RateChanges : public ::testing::TestWithParam<RateCase> {};

// Doppler changes the rate at any time: the output follows without a step.
// The largest sample-to-sample step stays within 1 dB of the largest step of
// a clean sine at the highest of the rates.
TEST_P(RateChanges, LeaveNoStep) {
    const RateCase c = GetParam();
    softhost::Host host(config(c.output_rate, c.law));
    const HostSample s = sht::new_sample();
    constexpr double kHz = 1000;
    sht::Feeder feeder(s, sht::stereo_sine(kHz, 22050, 22050, kAmplitude), 4096);
    const int32_t rates[] = {22050, 26000, 19000, 25117, 22050, 30001};
    sht::Frames out;
    for (int round = 0; round < 24; ++round) {
        VEX_set_sample_playback_rate(s, rates[round % 6]);
        const sht::Frames part = sht::render_pumped(host, 997, 1024, [&] { feeder.pump(); });  // changes fall anywhere
        out.insert(out.end(), part.begin(), part.end());
    }
    const std::vector<double> left = sht::channel(out, 0);
    double largest = 0;
    for (size_t i = 1; i < left.size(); ++i) largest = std::max(largest, std::fabs(left[i] - left[i - 1]));
    const double top_hz = kHz * 30001 / 22050;
    const double own = 2 * kAmplitude * std::sin(sht::kPi * top_hz / c.output_rate);
    EXPECT_LE(sht::db(largest / own), 1.0);
    EXPECT_GT(sht::db(largest / own), -1.0) << "the highest rate was played";
}

// Doppler far above the output rate: rates that glide between 11 and 48 x
// the output's, moving the voice's input into its wide buffer while it
// sounds and reading kernels from 11 to 48 x wide, leave no step either
// (a frame lost or repeated in the move would stand out by several dB).
TEST(BandLimited, GlidesFarAboveTheOutputRateWithoutAStep) {
    constexpr uint32_t kOutput = 8000;
    softhost::Host host(config(kOutput, softhost::Resampling::sinc));
    const HostSample s = sht::new_sample();
    constexpr double kHz = 100;
    sht::Feeder feeder(s, sht::stereo_sine(kHz, 22050, 22050, kAmplitude), 2048 * 49);
    const int32_t rates[] = {88200, 384000, 176400, 250001, 130000, 384000};
    sht::Frames out;
    for (int round = 0; round < 18; ++round) {
        VEX_set_sample_playback_rate(s, rates[round % 6]);
        const sht::Frames part = sht::render_pumped(host, 397, 1024, [&] { feeder.pump(); });  // changes fall anywhere
        out.insert(out.end(), part.begin(), part.end());
    }
    EXPECT_EQ(host.statistics().underruns, 0u);
    const std::vector<double> left = sht::channel(out, 0);
    double largest = 0;
    for (size_t i = 1; i < left.size(); ++i) largest = std::max(largest, std::fabs(left[i] - left[i - 1]));
    const double own = 2 * kAmplitude * std::sin(sht::kPi * kHz * 384000 / 22050 / kOutput);
    std::printf("  largest step %.2f dB from a clean sine's at the highest rate\n", sht::db(largest / own));
    EXPECT_LE(sht::db(largest / own), 1.0);
    EXPECT_GT(sht::db(largest / own), -1.0) << "the highest rate was played";
}

// The kernels a render reads follow from its steps alone: the same calls
// give the same bytes in a later host of the process, after another one
// played rates far higher (and so had more kernels built) in between.
TEST(BandLimited, TheSameCallsGiveTheSameBytesWhateverThePlayedBefore) {
    auto render = [](const std::vector<int32_t>& rates) {
        softhost::Host host(config(8000, softhost::Resampling::sinc));
        const HostSample s = sht::new_sample();
        sht::Feeder feeder(s, sht::stereo_sine(300, 22050, 22050, kAmplitude), 2048 * 49);
        sht::Frames out;
        for (int round = 0; round < 12; ++round) {
            VEX_set_sample_playback_rate(s, rates[static_cast<size_t>(round) % rates.size()]);
            const sht::Frames part = sht::render_pumped(host, 331, 1024, [&] { feeder.pump(); });
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    const std::vector<int32_t> gliding = {22050, 30000, 41000, 26000, 44100};  // steps of 2.8 to 5.5
    const sht::Frames first = render(gliding);
    (void)render({22050, 330000, 100000});  // steps up to 41
    EXPECT_EQ(render(gliding), first);
}

// Two neighbouring samples that played far above the output rate (their
// input moved into their wide buffers) and then share a step below 1 are
// mixed in one pass, from those buffers: the same bytes as a pass each
// (SOFTHOST_PAIRS=off).
TEST(BandLimited, APairOnceFarAboveTheOutputRateMixesItsWideBuffers) {
    auto render = [](bool pairs) {
        if (!pairs) ::setenv("SOFTHOST_PAIRS", "off", 1);
        softhost::Host host(config(8000, softhost::Resampling::sinc));
        ::unsetenv("SOFTHOST_PAIRS");
        const HostSample a = sht::new_sample(), b = sht::new_sample();
        VEX_set_sample_pan(a, 20);
        VEX_set_sample_pan(b, 110);
        sht::Feeder fa(a, sht::stereo_sine(300, 22050, 22050, kAmplitude), 2048 * 49);
        sht::Feeder fb(b, sht::stereo_sine(700, 22050, 22050, kAmplitude), 2048 * 49);
        sht::Frames out;
        for (const int32_t rate : {384000, 4000}) {  // 48 x, then 0.5 x
            VEX_set_sample_playback_rate(a, rate);
            VEX_set_sample_playback_rate(b, rate);
            const sht::Frames part = sht::render_pumped(host, 4000, 512, [&] {
                fa.pump();
                fb.pump();
            });
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    const sht::Frames one_pass = render(true);
    EXPECT_GT(sht::rms(sht::channel(one_pass, 0, 4000)), 1000.0) << "they sound at the step below 1";
    EXPECT_EQ(one_pass, render(false));
}

// Rates far above the output's, set by an application thread while the
// output thread mixes: the kernels and the wide buffers they want are made
// on the application side and reach the mixer whole (the tsan preset checks
// the handover), and a constant level comes through at every step.
TEST(BandLimited, RatesSetWhileTheOutputRunsReachTheMixerWhole) {
    softhost::Config c = sht::exact_config();
    c.output_rate = 8000;
    c.resampling = softhost::Resampling::sinc;
    c.clock = softhost::Clock::real_time;
    softhost::Host host(c);
    const sht::Frames level = sht::constant(8 * 384000, 1000, 1000);  // seconds of input at the highest rate
    std::vector<HostSample> samples;
    for (int k = 0; k < 3; ++k) {
        samples.push_back(sht::new_sample());
        VEX_set_sample_pan(samples.back(), 0);  // left only: each adds its 1000 there
        VEX_load_sample_buffer(samples.back(), 0, level.data(), static_cast<uint32_t>(level.size() * 2));
    }
    std::atomic<int> blocks{0}, steady{0}, wrong{0};
    softhost::OutputConfig output;
    output.block_frames = 256;
    output.lead_blocks = 4;
    host.start_output([&](const int16_t* frames, size_t count) {
        // Once every sample has faded in, the left channel holds the three
        // levels' sum (the kernel passes a constant at unity) and the right
        // one silence, whatever the steps.
        if (blocks.fetch_add(1) < 4) return;
        for (size_t i = 0; i < count; ++i) {
            const int left = frames[2 * i], right = frames[2 * i + 1];
            if (std::abs(left - 3000) > 1 || right != 0) {
                wrong.fetch_add(1);
                return;
            }
        }
        steady.fetch_add(1);
    }, output);
    const int32_t rates[] = {384000, 96000, 250001, 176400, 8000, 384000, 150000};
    for (int round = 0; round < 40; ++round) {
        for (size_t k = 0; k < samples.size(); ++k) VEX_set_sample_playback_rate(samples[k], rates[(round + 2 * k) % 7]);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    host.stop_output();
    EXPECT_GT(steady.load(), 0) << "the output ran";
    EXPECT_EQ(wrong.load(), 0) << "blocks where the level did not come through";
}

INSTANTIATE_TEST_SUITE_P(Laws, RateChanges,
                         ::testing::Values(RateCase{softhost::Resampling::linear, 48000}, RateCase{softhost::Resampling::sinc, 48000},
                                           RateCase{softhost::Resampling::linear, 24000}, RateCase{softhost::Resampling::sinc, 24000}),
                         [](const auto& info) {
                             return std::string(info.param.law == softhost::Resampling::linear ? "linear" : "sinc") + "_at_" +
                                    std::to_string(info.param.output_rate);
                         });

} // namespace

namespace {

// The band-limited law runs one channel when the other equals it or its
// negation (or ones' complement). Either way each output channel must be
// what that channel alone gives: a right channel that now mirrors the left,
// now is its negation or complement, now differs, comes out as it does
// played on both sides (the left to the bit). The
// resampler (compiled into this test) is asked for one frame at a time, so
// that every position decides afresh.
TEST(BandLimited, EachChannelIsItsOwnWhetherOrNotTheOtherMirrorsIt) {
    constexpr size_t kFrames = 20000;
    std::vector<float> l(kFrames), r(kFrames);
    for (size_t i = 0; i < kFrames; ++i) {
        l[i] = std::round(8000 * std::sin(2 * sht::kPi * 700 * static_cast<double>(i) / 22050));
        const size_t segment = (i / 37 + i / 101) % 4;  // runs longer and shorter than the kernel
        r[i] = segment == 0 ? l[i]
               : segment == 1 ? -l[i]
               : segment == 2 ? -l[i] - 1  // the ones' complement of 16-bit samples
                              : std::round(6000 * std::sin(0.3 * static_cast<double>(i)));
    }
    const uint64_t step = (23000ull << 32) / 48000;  // a Doppler-like step: every phase of the kernel
    auto run = [&](const std::vector<float>& a, const std::vector<float>& b) {
        softhost::Resampler resampler;
        resampler.reset(softhost::Resampling::sinc);
        std::vector<float> out;
        size_t fed = 0;
        float frame[2];
        while (true) {
            const size_t want = resampler.input_wanted(1, step);
            if (fed + want > kFrames) break;
            std::copy(a.begin() + static_cast<long>(fed), a.begin() + static_cast<long>(fed + want), resampler.input_left());
            std::copy(b.begin() + static_cast<long>(fed), b.begin() + static_cast<long>(fed + want), resampler.input_right());
            resampler.commit(want);
            fed += want;
            if (resampler.produce(frame, 1, step) != 1) break;
            out.push_back(frame[0]);
            out.push_back(frame[1]);
        }
        return out;
    };
    const std::vector<float> both = run(l, r), left = run(l, l), right = run(r, r);
    ASSERT_GT(both.size(), 60000u);
    ASSERT_EQ(both.size(), left.size());
    ASSERT_EQ(both.size(), right.size());
    size_t left_differs = 0;
    double right_error = 0;
    for (size_t i = 0; i < both.size() / 2; ++i) {
        left_differs += both[2 * i] != left[2 * i] ? 1 : 0;
        right_error = std::max(right_error, static_cast<double>(std::fabs(both[2 * i + 1] - right[2 * i])));
    }
    EXPECT_EQ(left_differs, 0u);
    EXPECT_LT(right_error, 1e-2) << "of a 16-bit step: the complement's one rounding";
}

} // namespace

namespace {

// The band-limited loop of every instruction set on the same input: the
// baseline's and AVX2's the same frames to the bit, except where AVX2 fuses
// its multiply-adds (processors with FMA): then each sum rounds fewer times,
// and the frames differ by far less than a 16-bit step, so that a 16-bit
// output differs by at most one step, and only where a sum lies that close
// to half a step. Steps up and down, mono and stereo.
TEST(BandLimited, EveryInstructionSetGivesTheSameFramesWithinTheRoundingOfAFusedMultiplyAdd) {
    if (!softhost::detail::processor_has_avx2()) GTEST_SKIP() << "this processor has no AVX2 to compare the baseline with";
    constexpr size_t kFrames = 3000;
    std::vector<float> l(kFrames), r(kFrames);
    uint64_t state = 0x2545F4914F6CDD1Dull;
    for (size_t i = 0; i < kFrames; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        l[i] = static_cast<float>(static_cast<int32_t>(state >> 48) - 32768);
        r[i] = std::round(20000 * std::sin(0.3 * static_cast<double>(i)));
    }
    for (const double step : {0.4593424, 0.5, 1.0, 1.37, 2.9, 7.3}) {
        for (const bool mono : {false, true}) {
            SCOPED_TRACE("step " + std::to_string(step) + (mono ? ", mono" : ", stereo"));
            const uint64_t fixed = static_cast<uint64_t>(step * 4294967296.0);
            auto run = [&](softhost::detail::SimdPath path) {
                softhost::Resampler resampler;
                resampler.reset(softhost::Resampling::sinc);
                std::vector<float> out;
                size_t fed = 0;
                std::vector<float> part(2 * 64);
                while (true) {
                    const size_t want = resampler.input_wanted(64, fixed);
                    if (fed + want > kFrames) break;
                    std::copy(l.begin() + static_cast<long>(fed), l.begin() + static_cast<long>(fed + want), resampler.input_left());
                    const std::vector<float>& right = mono ? l : r;
                    std::copy(right.begin() + static_cast<long>(fed), right.begin() + static_cast<long>(fed + want),
                              resampler.input_right());
                    resampler.commit(want);
                    fed += want;
                    const size_t made = resampler.produce(part.data(), 64, fixed, path);
                    if (made == 0) break;
                    out.insert(out.end(), part.begin(), part.begin() + static_cast<long>(2 * made));
                }
                return out;
            };
            const std::vector<float> baseline = run(softhost::detail::SimdPath::baseline);
            const std::vector<float> avx2 = run(softhost::detail::SimdPath::avx2);
            ASSERT_EQ(baseline.size(), avx2.size());
            ASSERT_GT(baseline.size(), 500u);
            double largest = 0;
            size_t rounded_apart = 0;
            for (size_t i = 0; i < baseline.size(); ++i) {
                largest = std::max(largest, static_cast<double>(std::fabs(baseline[i] - avx2[i])));
                rounded_apart += std::nearbyint(baseline[i]) != std::nearbyint(avx2[i]) ? 1 : 0;
            }
            std::printf("  step %.4f %s: at most %.5f of a step apart, %zu of %zu rounded apart\n", step,
                        mono ? "mono" : "stereo", largest, rounded_apart, baseline.size());
            EXPECT_LT(largest, 0.03);
            EXPECT_LT(rounded_apart, baseline.size() / 50);
        }
    }
}

// The band-limited loops in sixteen lanes (AVX-512) against the fused
// eight-lane ones (AVX2 with FMA): the same frames to the bit, at steps up
// (the 32 taps, their weights once per call at 0.5) and down (stretched
// kernels whose taps are whole sixteens and ones with eight over), for
// each way the right channel may follow the left, in calls of many frames
// and of a few (the frames made one at a time).
TEST(BandLimited, SixteenLanesGiveTheFramesOfTheFusedEightToTheBit) {
    if (!softhost::detail::processor_has_avx512())
        GTEST_SKIP() << "no AVX-512 here (this processor or this build) to compare its sixteen-lane loops with the fused eight";
    constexpr size_t kFrames = 32000;  // enough for 1500 frames at a step of 20
    enum class Right { own, same, opposite, complement };
    std::vector<float> l(kFrames), r(kFrames);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < kFrames; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        l[i] = static_cast<float>(static_cast<int32_t>(state >> 48) - 32768);
        r[i] = std::round(20000 * std::sin(0.37 * static_cast<double>(i)));
    }
    // 1.1 and 1.6 read kernels of 40 and 56 taps, 1.37 of 48, 20 of 640.
    for (const double step : {0.25, 0.4593424, 0.5, 0.77, 1.0, 1.1, 1.37, 1.6, 2.9, 7.3, 20.0}) {
        for (const Right how : {Right::own, Right::same, Right::opposite, Right::complement}) {
            for (const size_t per_call : {size_t{509}, size_t{3}}) {
                SCOPED_TRACE("step " + std::to_string(step) + ", right channel " + std::to_string(static_cast<int>(how)) +
                             ", " + std::to_string(per_call) + " frames a call");
                const uint64_t fixed = static_cast<uint64_t>(step * 4294967296.0);
                auto run = [&](softhost::detail::SimdPath path) {
                    softhost::Resampler resampler;
                    resampler.reset(softhost::Resampling::sinc);
                    std::vector<float> out, part(2 * per_call);
                    size_t fed = 0;
                    while (out.size() < 2 * 1500) {
                        const size_t want = resampler.input_wanted(per_call, fixed);
                        if (fed + want > kFrames) break;
                        for (size_t i = 0; i < want; ++i) {
                            const float x = l[fed + i];
                            resampler.input_left()[i] = x;
                            resampler.input_right()[i] = how == Right::own        ? r[fed + i]
                                                         : how == Right::same     ? x
                                                         : how == Right::opposite ? -x
                                                                                  : -x - 1.0f;
                        }
                        resampler.commit(want);
                        fed += want;
                        const size_t made = resampler.produce(part.data(), per_call, fixed, path);
                        if (made == 0) break;
                        out.insert(out.end(), part.begin(), part.begin() + static_cast<long>(2 * made));
                    }
                    return out;
                };
                const std::vector<float> eight = run(softhost::detail::SimdPath::avx2);
                const std::vector<float> sixteen = run(softhost::detail::SimdPath::avx512);
                ASSERT_GE(eight.size(), 2u * 1500);
                ASSERT_EQ(eight.size(), sixteen.size());
                size_t differ = 0;
                for (size_t i = 0; i < eight.size(); ++i) differ += std::memcmp(&eight[i], &sixteen[i], sizeof(float)) != 0;
                EXPECT_EQ(differ, 0u) << "of " << eight.size();
            }
        }
    }
}

// A step that jumps far above the one before (a Doppler jump, or a rate set
// to the highest the host takes) finds less history than its kernel spans:
// the resampler then reads a narrower kernel until it holds enough, and
// never reads before its buffer nor past it (the asan preset checks every
// read of the wide buffer, a block of its own), with a wide buffer lent and
// without, through resets that move it back to its own buffer; the output
// stays within the kernel's reach of the input's range.
TEST(BandLimited, AStepThatJumpsFarUpReadsOnlyTheHistoryThereIs) {
    const double steps[] = {0.5, 48.0, 0.45, 20.0, 1.0, 47.9, 3.0, 64.0, 19.9, 30.0};
    ASSERT_TRUE(softhost::Resampler::prepare(softhost::Resampling::sinc, softhost::Resampler::kOne, 64 * softhost::Resampler::kOne));
    for (const bool lent : {false, true}) {
        SCOPED_TRACE(lent ? "a wide buffer lent" : "no wide buffer");
        const auto wide = std::make_unique<softhost::WideHistory>();
        softhost::Resampler resampler;
        resampler.reset(softhost::Resampling::sinc);
        if (lent) resampler.lend(wide.get());
        uint64_t state = 0x9E3779B97F4A7C15ull;
        size_t made_total = 0;
        double largest = 0;
        bool went_wide = false;
        std::vector<float> out(2 * 256);
        for (int round = 0; round < 64; ++round) {
            if (round % 16 == 15) resampler.reset(softhost::Resampling::sinc);
            const uint64_t step = static_cast<uint64_t>(steps[round % std::size(steps)] * 4294967296.0);
            for (int part = 0; part < 4; ++part) {
                size_t made = 0;
                while (made < 256) {
                    const size_t want = resampler.input_wanted(256 - made, step);
                    ASSERT_LE(want, resampler.room());
                    for (size_t i = 0; i < want; ++i) {
                        state ^= state << 13;
                        state ^= state >> 7;
                        state ^= state << 17;
                        resampler.input_left()[i] = static_cast<float>(static_cast<int32_t>(state >> 50) - 8192);
                        resampler.input_right()[i] = -resampler.input_left()[i];
                    }
                    resampler.commit(want);
                    const size_t n = resampler.produce(out.data() + 2 * made, 256 - made, step);
                    ASSERT_GT(n, 0u) << "round " << round;
                    made += n;
                    went_wide = went_wide || resampler.wide();
                }
                for (float v : out) largest = std::max(largest, static_cast<double>(std::fabs(v)));
                made_total += made;
            }
        }
        EXPECT_EQ(made_total, 64u * 4 * 256);
        EXPECT_EQ(went_wide, lent) << "steps above 20 move to the wide buffer where there is one";
        // A band-limited kernel overshoots on noise (its weights' magnitudes
        // sum to more than 1), but not past twice the input's range.
        EXPECT_LT(largest, 8192 * 2.0) << "a kernel that read what is not there";
    }
}

// The linear law, as the mixer interpolates it in the same pass as it adds:
// output frame i lies at i x step input frames (32.32) from input frame 0,
// a + (b - a) x f between its neighbours with f the position's fraction to
// 24 bits. The resampler's produce() runs the mixer's own loop, and makes
// only the frames whose both neighbours were committed, on every path, for
// a right channel of its own and for one that mirrors the left.
TEST(LinearLaw, EachFrameIsTheInterpolationBetweenItsNeighboursUpToTheLastCommittedOne) {
    struct Case {
        const char* name;
        double step;
        bool mirrored;
    };
    const Case cases[] = {
        {"half a frame", 0.5, false}, {"one frame", 1.0, false},     {"a Doppler step", 0.7371, false},
        {"downward", 1.37, false},     {"three frames", 3.0, false}, {"mirrored, half a frame", 0.5, true},
        {"mirrored, downward", 1.37, true}, {"seven frames: the position passes the last frame", 7.0, false},
    };
    constexpr size_t kCommitted = 300;
    std::vector<softhost::detail::SimdPath> paths{softhost::detail::SimdPath::baseline};
#if SOFTHOST_HAS_AVX2_PATH
    if (softhost::detail::processor_has_avx2()) paths.push_back(softhost::detail::SimdPath::avx2);
#endif
    std::vector<float> l(kCommitted), r(kCommitted);
    for (size_t i = 0; i < kCommitted; ++i) {
        l[i] = std::round(9000 * std::sin(0.05 * static_cast<double>(i)));
        r[i] = std::round(7000 * std::cos(0.11 * static_cast<double>(i)));
    }
    for (const Case& c : cases) {
        for (const auto path : paths) {
            SCOPED_TRACE(std::string(c.name) + (path == softhost::detail::SimdPath::avx2 ? ", avx2" : ", baseline"));
            const std::vector<float>& right = c.mirrored ? l : r;
            const uint64_t step = static_cast<uint64_t>(c.step * 4294967296.0);
            softhost::Resampler resampler;
            resampler.reset(softhost::Resampling::linear);
            ASSERT_GE(resampler.room(), kCommitted);
            std::copy(l.begin(), l.end(), resampler.input_left());
            std::copy(right.begin(), right.end(), resampler.input_right());
            resampler.commit(kCommitted);
            std::vector<float> out(2 * 2000, -12345.0f);
            const size_t made = resampler.produce(out.data(), 2000, step, path);
            // Frames whose position lies before the last committed frame.
            size_t expected = 0;
            while ((static_cast<uint64_t>(expected) * step >> 32) + 1 < kCommitted) ++expected;
            ASSERT_EQ(made, expected);
            for (size_t i = 0; i < made; ++i) {
                const uint64_t p = static_cast<uint64_t>(i) * step;
                const size_t k = static_cast<size_t>(p >> 32);
                const float f = static_cast<float>(static_cast<uint32_t>(p) >> 8) * (1.0f / 16777216.0f);
                ASSERT_EQ(out[2 * i], l[k] + (l[k + 1] - l[k]) * f) << "frame " << i;
                ASSERT_EQ(out[2 * i + 1], right[k] + (right[k + 1] - right[k]) * f) << "frame " << i;
            }
            EXPECT_EQ(out[2 * made], -12345.0f) << "wrote past the frames it made";
            // Nothing more without more input, wherever the position stands.
            std::vector<float> more(2 * 64, -12345.0f);
            EXPECT_EQ(resampler.produce(more.data(), 64, step, path), 0u);
            EXPECT_EQ(more[0], -12345.0f);
        }
    }
}

} // namespace
