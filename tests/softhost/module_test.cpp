// End to end: the real z3d_surround.so in the software host, reached only
// through the interfaces it registers with the broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "softhost_support.h"
#include "simd.h"
#include "tests/support/click_figure.h"

namespace {

// The module's entries, found by row name.
struct Entries {
    explicit Entries(const softhost::Interface& a)
        : activate(a.function<decltype(Z3D_activate)>("Z3D_activate")),
          allocate(a.function<decltype(Z3D_allocate_3D_sample_handle)>("Z3D_allocate_3D_sample_handle")),
          set_data(a.function<decltype(Z3D_set_3D_sample_data)>("Z3D_set_3D_sample_data")),
          set_loop_count(a.function<decltype(Z3D_set_3D_sample_loop_count)>("Z3D_set_3D_sample_loop_count")),
          set_position(a.function<decltype(Z3D_set_3D_position)>("Z3D_set_3D_position")),
          set_velocity(a.function<decltype(Z3D_set_3D_velocity_vector)>("Z3D_set_3D_velocity_vector")),
          auto_update(a.function<decltype(Z3D_3D_auto_update_position)>("Z3D_3D_auto_update_position")),
          start(a.function<decltype(Z3D_start_3D_sample)>("Z3D_start_3D_sample")),
          status(a.function<decltype(Z3D_3D_sample_status)>("Z3D_3D_sample_status")) {}
    decltype(&Z3D_activate) activate;
    decltype(&Z3D_allocate_3D_sample_handle) allocate;
    decltype(&Z3D_set_3D_sample_data) set_data;
    decltype(&Z3D_set_3D_sample_loop_count) set_loop_count;
    decltype(&Z3D_set_3D_position) set_position;
    decltype(&Z3D_set_3D_velocity_vector) set_velocity;
    decltype(&Z3D_3D_auto_update_position) auto_update;
    decltype(&Z3D_start_3D_sample) start;
    decltype(&Z3D_3D_sample_status) status;
};

// One second of a 441 Hz tone, 16-bit mono at 22050 Hz: a whole number of
// cycles, so that it loops without a seam.
const std::vector<int16_t>& tone() {
    static const std::vector<int16_t> pcm = [] {
        std::vector<int16_t> v(22050);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<int16_t>(std::lround(20000 * std::sin(2 * sht::kPi * 441 * static_cast<double>(i) / 22050)));
        return v;
    }();
    return pcm;
}

SampleDataInfo tone_info() {
    return SampleDataInfo{1, tone().data(), static_cast<uint32_t>(tone().size() * 2), 22050, 16, 1};
}

// Loads and activates the module in `host`, and deactivates it at the end.
class Activated {
public:
    explicit Activated(softhost::Host& host, int32_t max_samples = 0)
        : provider_(host.load_provider(Z3D_MODULE_PATH)),
          audio(host.interface(Z3D_AUDIO_INTERFACE_NAME)),
          sample_services(host.interface(Z3D_SAMPLE_INTERFACE_NAME)),
          z3d(audio) {
        if (max_samples > 0) audio.set_preference("Maximum supported samples", max_samples);
        EXPECT_EQ(z3d.activate(1), Z3D_OK) << host.last_error();
    }
    ~Activated() { EXPECT_EQ(z3d.activate(0), Z3D_OK); }
    Activated(const Activated&) = delete;
    Activated& operator=(const Activated&) = delete;

    // A looping sound (the tone unless given) at (x, y, z), started.
    void* play(float x, float y, float z, const std::vector<int16_t>* pcm = nullptr, int32_t rate = 22050) {
        void* s = z3d.allocate();
        EXPECT_NE(s, nullptr);
        const SampleDataInfo info =
            pcm ? SampleDataInfo{1, pcm->data(), static_cast<uint32_t>(pcm->size() * 2), rate, 16, 1} : tone_info();
        EXPECT_EQ(z3d.set_data(s, &info), 1);
        z3d.set_loop_count(s, 0);
        z3d.set_position(s, x, y, z);
        z3d.start(s);
        return s;
    }

    uint32_t provider_;
    softhost::Interface audio;
    softhost::Interface sample_services;
    Entries z3d;
};

TEST(Module, AnswersItsAttributesByRowName) {
    softhost::Host host;
    Activated module(host);
    EXPECT_EQ(module.audio.attribute_text("Name"), Z3D_PROVIDER_NAME);
    EXPECT_EQ(module.audio.attribute("Version"), Z3D_PROVIDER_VERSION);
    EXPECT_EQ(module.audio.attribute("Maximum supported samples"), 16);
    void* s = module.z3d.allocate();
    EXPECT_FLOAT_EQ(module.sample_services.sample_attribute_float(s, "Decay time"), 1.493f);
}

TEST(Module, ActivationWithoutADriverReportsThroughTheHostsErrorText) {
    softhost::Config config;
    config.open_driver = false;
    softhost::Host host(config);
    host.load_provider(Z3D_MODULE_PATH);
    const Entries z3d(host.interface(Z3D_AUDIO_INTERFACE_NAME));
    EXPECT_EQ(z3d.activate(1), Z3D_NOT_READY);
    EXPECT_EQ(host.last_error(), "2D subsystem invalid or uninitialized");
}

struct Placement {
    const char* name;
    float z;
    bool front;  // expected to sound in front: centre far above surround
};

class Surround : public ::testing::TestWithParam<Placement> {};

// With no rear advance the module switches hard between its two streams; a
// passive decoder then hears the front stream as centre C = (L+R)/2 and the
// rear stream as surround S = (L-R)/2.
TEST_P(Surround, PutsTheToneInFrontOrBehindForAPassiveDecoder) {
    const Placement p = GetParam();
    softhost::Host host;
    Activated module(host);
    EXPECT_EQ(module.audio.set_preference("Rear advance samples", 0), 32);
    module.play(0, 0, p.z);
    const sht::Frames out = host.render(2 * 44100);
    std::vector<double> centre, surround;
    for (size_t i = 44100 / 5; i < out.size() / 2; ++i) {
        centre.push_back((out[2 * i] + out[2 * i + 1]) / 2.0);
        surround.push_back((out[2 * i] - out[2 * i + 1]) / 2.0);
    }
    const double c = sht::rms(centre), s = sht::rms(surround);
    if (p.front) {
        EXPECT_GT(c, 1000.0);
        EXPECT_LT(sht::db(s / c), -30.0);
    } else {
        EXPECT_GT(s, 1000.0);
        EXPECT_LT(sht::db(c / s), -30.0);
    }
    EXPECT_EQ(host.statistics().underruns, 0u);
}

INSTANTIATE_TEST_SUITE_P(Positions, Surround,
                         ::testing::Values(Placement{"ahead", 50.0f, true}, Placement{"behind", -50.0f, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Moving sources with Doppler, automatic updates and reverb sends, rendered
// twice in fresh hosts.
sht::Frames moving_scene(softhost::Config config = softhost::Config{}) {
    softhost::Host host(config);
    Activated module(host);
    for (int i = 0; i < 4; ++i) {
        void* s = module.play(10.0f * static_cast<float>(i) - 15.0f, 0.0f, 30.0f - 20.0f * static_cast<float>(i));
        module.z3d.set_velocity(s, 0.01f * static_cast<float>(i), 0.0f, -0.02f);
        module.z3d.auto_update(s, 1);
        EXPECT_EQ(module.sample_services.set_sample_preference(s, "Effect volume", 0.3f), 0);
    }
    sht::Frames out = host.render(3 * 44100);
    EXPECT_GT(sht::rms(sht::channel(out, 0)), 100.0);
    return out;
}

TEST(Module, TwoRendersOfTheSameCallsAreByteIdentical) {
    const sht::Frames first = moving_scene();
    const sht::Frames second = moving_scene();
    ASSERT_EQ(first.size(), second.size());
    EXPECT_TRUE(first == second);
}

// The mixing loops of every instruction set give the same bytes: the
// baseline's and AVX2's, with both resampling laws and the limiter at work
// (the four sources come in at full scale, so the sum passes it). The one
// exception: the band-limited loop fuses its multiply-adds where the
// processor has FMA, and then a value may differ by one 16-bit step, where
// the sum lies that close to half a step: rarely, and never by more.
TEST(Module, EveryInstructionSetRendersTheSameBytes) {
    if (!softhost::detail::processor_has_avx2()) GTEST_SKIP() << "this processor has no AVX2 to compare the baseline with";
    for (const softhost::Resampling law : {softhost::Resampling::linear, softhost::Resampling::sinc}) {
        softhost::Config config;
        config.resampling = law;
        config.default_volume = 127;
        ::setenv("SOFTHOST_SIMD", "baseline", 1);
        const sht::Frames baseline = moving_scene(config);
        ::unsetenv("SOFTHOST_SIMD");
        const sht::Frames best = moving_scene(config);
        ASSERT_EQ(baseline.size(), best.size());
        if (law == softhost::Resampling::linear) {
            EXPECT_TRUE(baseline == best) << "linear";
            continue;
        }
        size_t differ = 0;
        for (size_t i = 0; i < best.size(); ++i) differ += baseline[i] != best[i] ? 1 : 0;
        std::printf("  sinc: %zu of %zu values one step apart\n", differ, best.size());
        EXPECT_LE(sht::largest_difference(baseline, best), 1);
        EXPECT_LT(differ, best.size() / 100) << "a rare difference of rounding, not another result";
    }
}

// The sixteen-lane band-limited loops (AVX-512) render the bytes of the
// fused eight-lane ones (SOFTHOST_SIMD=avx2), both laws, the limiter at
// work.
TEST(Module, SixteenLanesRenderTheBytesOfTheFusedEight) {
    if (!softhost::detail::processor_has_avx512())
        GTEST_SKIP() << "no AVX-512 here (this processor or this build) to compare its sixteen-lane loops with the fused eight";
    for (const softhost::Resampling law : {softhost::Resampling::linear, softhost::Resampling::sinc}) {
        softhost::Config config;
        config.resampling = law;
        config.default_volume = 127;
        ::setenv("SOFTHOST_SIMD", "avx2", 1);
        const sht::Frames eight = moving_scene(config);
        ::setenv("SOFTHOST_SIMD", "avx512", 1);
        const sht::Frames sixteen = moving_scene(config);
        ::unsetenv("SOFTHOST_SIMD");
        ASSERT_EQ(eight.size(), sixteen.size());
        EXPECT_GT(sht::rms(sht::channel(sixteen, 0)), 100.0);
        EXPECT_TRUE(eight == sixteen) << (law == softhost::Resampling::sinc ? "sinc" : "linear");
    }
}

// Sixteen sources on a ring, moving, no reverb: their front and rear
// streams mix in one pass, to the bytes of a pass each (SOFTHOST_PAIRS=off),
// under both laws and on every instruction set.
sht::Frames ring_scene(softhost::Config config) {
    softhost::Host host(config);
    Activated module(host);
    for (int i = 0; i < 16; ++i) {
        const float a = 0.3926991f * static_cast<float>(i);
        void* s = module.play(30.0f * std::cos(a), 0.0f, 30.0f * std::sin(a));
        module.z3d.set_velocity(s, -0.01f * std::sin(a), 0.0f, 0.01f * std::cos(a));
        module.z3d.auto_update(s, 1);
    }
    sht::Frames out = host.render(2 * 44100);
    EXPECT_GT(sht::rms(sht::channel(out, 0)), 100.0);
    return out;
}

TEST(Module, FrontAndRearMixedInOnePassGiveTheBytesOfTwoPasses) {
    std::vector<const char*> paths = {"baseline"};
    if (softhost::detail::processor_has_avx512()) paths.push_back("avx2");
    if (softhost::detail::processor_has_avx2()) paths.push_back(nullptr);  // the best
    for (const softhost::Resampling law : {softhost::Resampling::linear, softhost::Resampling::sinc}) {
        softhost::Config config;
        config.resampling = law;
        for (const char* path : paths) {
            if (path) ::setenv("SOFTHOST_SIMD", path, 1);
            const sht::Frames paired = ring_scene(config);
            ::setenv("SOFTHOST_PAIRS", "off", 1);
            const sht::Frames apart = ring_scene(config);
            ::unsetenv("SOFTHOST_PAIRS");
            ::unsetenv("SOFTHOST_SIMD");
            ASSERT_EQ(paired.size(), apart.size());
            EXPECT_TRUE(paired == apart) << (law == softhost::Resampling::sinc ? "sinc, " : "linear, ")
                                         << (path ? path : "best");
        }
    }
}

// A pcm buffer of `seconds` of a sine or of white noise (xorshift), mono.
std::vector<int16_t> mono(double seconds, uint32_t rate, double hz, double amplitude) {
    std::vector<int16_t> pcm(static_cast<size_t>(seconds * rate));
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < pcm.size(); ++i) {
        double x;
        if (hz > 0) {
            x = std::sin(2 * sht::kPi * hz * static_cast<double>(i) / rate);
        } else {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            x = static_cast<double>(state >> 11) * (2.0 / 9007199254740992.0) - 1.0;
        }
        pcm[i] = static_cast<int16_t>(std::lround(std::clamp(x * amplitude, -32768.0, 32767.0)));
    }
    return pcm;
}

struct LoudCase {
    const char* name;
    int sources;   // on a ring of radius `radius` (1: straight ahead)
    float radius;
    double amplitude;
    double hz;     // 0: noise
};

class Loud : public ::testing::TestWithParam<LoudCase> {};

// Mixes that pass full scale: without the limiter they clip; with it (the
// default) nothing clips, and its gain moves smoothly: its attack, a
// triangular window as long as the look-ahead, changes it from one frame to
// the next by at most 2 / (look-ahead + 2).
TEST_P(Loud, TheLimiterLeavesNoHardClipAndChangesItsGainSmoothly) {
    const LoudCase c = GetParam();
    constexpr size_t kFrames = 3 * 44100;
    size_t lag = 0;  // the limiter's look-ahead
    auto render = [&](bool limiter, softhost::Statistics& stats) {
        softhost::Config config;
        config.limiter = limiter;
        softhost::Host host(config);
        Activated module(host, c.sources);
        std::vector<std::vector<int16_t>> sounds;
        for (int i = 0; i < c.sources; ++i) {
            sounds.push_back(mono(1.0, 22050, c.hz, c.amplitude));
            std::rotate(sounds.back().begin(), sounds.back().begin() + (977 * i) % 22050, sounds.back().end());  // each its own
        }
        for (int i = 0; i < c.sources; ++i) {
            const float a = 2.0f * static_cast<float>(sht::kPi) * static_cast<float>(i) / static_cast<float>(c.sources);
            if (c.sources == 1) module.play(0.0f, 0.0f, c.radius, &sounds[0]);
            else module.play(c.radius * std::cos(a), 0.0f, c.radius * std::sin(a), &sounds[static_cast<size_t>(i)]);
        }
        const sht::Frames out = host.render(kFrames);
        stats = host.statistics();
        if (limiter) lag = host.latency();
        return out;
    };
    softhost::Statistics open{}, limited{};
    const sht::Frames raw = render(false, open);
    const sht::Frames out = render(true, limited);
    std::printf("  %s: without the limiter %llu clipped samples; with it %llu clipped, %llu frames limited\n", c.name,
                static_cast<unsigned long long>(open.clipped_samples), static_cast<unsigned long long>(limited.clipped_samples),
                static_cast<unsigned long long>(limited.limited_frames));
    EXPECT_GT(open.clipped_samples, 0u) << "the case passes full scale";
    EXPECT_EQ(limited.clipped_samples, 0u);
    EXPECT_GT(limited.limited_frames, 0u);

    // The gain, where the open mix is loud enough to read it and did not clip.
    ASSERT_GT(lag, 0u);
    double worst = 0, previous = -1;
    size_t previous_at = 0, readings = 0;
    for (size_t i = 0; i + lag < kFrames; ++i) {
        const double a = raw[2 * i], b = out[2 * (i + lag)];
        if (std::abs(a) < 4000 || std::abs(a) >= 32767) continue;
        const double gain = b / a;
        if (previous >= 0 && i == previous_at + 1) worst = std::max(worst, std::abs(gain - previous));
        previous = gain;
        previous_at = i;
        ++readings;
    }
    std::printf("  %s: largest gain change from one frame to the next %.4f\n", c.name, worst);
    EXPECT_GT(readings, 1000u);
    EXPECT_LT(worst, 2.0 / (static_cast<double>(lag) + 2) + 0.002) << "the gain stepped";
}

INSTANTIATE_TEST_SUITE_P(Mixes, Loud,
                         ::testing::Values(LoudCase{"noise_ring", 64, 50.0f, 0.1 * 1.7320508 * 32767.0, 0.0},
                                           LoudCase{"full_scale_ahead", 1, 10.0f, 32767.0, 441.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A source passing the listener, its position and velocity set every 10 ms:
// the gain ramps leave no zipper noise between 1 and 10 kHz, read in time
// (click_figure.h). At 3D volume 64 the mix peaks near -5 dBFS, so the
// limiter stays out of the figure.
TEST(Module, ASourceMovingPastWithTenMillisecondUpdatesLeavesNoZipperNoise) {
    for (const softhost::Resampling law : {softhost::Resampling::linear, softhost::Resampling::sinc}) {
        softhost::Config config;
        config.resampling = law;
        softhost::Host host(config);
        Activated module(host);
        // Longer than the render: the module's own seam where a sound loops
        // (its rear stream reads ahead) stays out of the measure.
        const std::vector<int16_t> sine = mono(4.0, 22050, 40.0, 32768.0 * std::pow(10.0, -4.8 / 20.0));
        constexpr float kSpeed = 30.0f;  // units per second, along x, 5 units in front
        void* s = module.play(-45.0f, 0.0f, 5.0f, &sine);
        module.audio.function<decltype(Z3D_set_3D_sample_volume)>("Z3D_set_3D_sample_volume")(s, 64);
        module.z3d.set_velocity(s, kSpeed / 1000.0f, 0.0f, 0.0f);
        sht::Frames out;
        for (int step = 0; step < 300; ++step) {
            const sht::Frames part = host.render(441);
            out.insert(out.end(), part.begin(), part.end());
            const float x = -45.0f + kSpeed * 0.01f * static_cast<float>(step + 1);
            module.z3d.set_position(s, x, 0.0f, 5.0f);
            module.z3d.set_velocity(s, kSpeed / 1000.0f, 0.0f, 0.0f);
        }
        const click::Measure measure({sht::channel(out, 0), sht::channel(out, 1)}, 44100);
        const double loudest = measure.band_dbfs_over(4410, out.size() / 2 - 4410);
        std::printf("  %s: 1-10 kHz band at most %.1f dBFS\n", law == softhost::Resampling::sinc ? "sinc" : "linear", loudest);
        EXPECT_EQ(host.statistics().limited_frames, 0u);
        EXPECT_LT(loudest, -80.0);
        EXPECT_GT(sht::rms(sht::channel(out, 0)), 300.0) << "it was heard";
    }
}

// The module's stream service on the host's timer thread, the output thread
// mixing into memory at the pace of the clock.
TEST(Module, SixteenSamplesInRealTimeNeverRunDry) {
    softhost::Config config;
    config.clock = softhost::Clock::real_time;
    softhost::Host host(config);
    {
        Activated module(host);
        for (int i = 0; i < 16; ++i) {
            const float angle = static_cast<float>(i) * 0.3926991f;
            module.play(40.0f * std::cos(angle), 0.0f, 40.0f * std::sin(angle));
        }
        std::atomic<uint64_t> delivered{0};
        std::atomic<int32_t> loudest{0};
        host.start_output([&](const int16_t* frames, size_t count) {
            for (size_t i = 0; i < 2 * count; ++i) loudest = std::max<int32_t>(loudest, std::abs(frames[i]));
            delivered += count;
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        host.stop_output();
        EXPECT_GT(delivered, 0u);
        EXPECT_GT(loudest, 1000);
        EXPECT_EQ(host.statistics().underruns, 0u);
        EXPECT_EQ(module.z3d.allocate(), nullptr) << "all 16 slots are playing";
    }
}

// A correct provider is never refused: Statistics::rejected_calls counts
// misuse only. Its design frees its buffers before it releases its 2D
// samples when it deactivates, and its unload-time deactivation stops and
// releases its own timers.
struct EndCase {
    const char* name;
    bool unload_while_active;  // else deactivate with a sample playing, then unload
};

class CorrectProvider : public ::testing::TestWithParam<EndCase> {};

TEST_P(CorrectProvider, IsNeverRefused) {
    softhost::Host host;
    const uint32_t provider = host.load_provider(Z3D_MODULE_PATH);
    const Entries z3d(host.interface(Z3D_AUDIO_INTERFACE_NAME));
    ASSERT_EQ(z3d.activate(1), Z3D_OK) << host.last_error();
    for (int i = 0; i < 2; ++i) {
        void* s = z3d.allocate();
        const SampleDataInfo info = tone_info();
        ASSERT_EQ(z3d.set_data(s, &info), 1);
        z3d.set_loop_count(s, 0);
        z3d.set_position(s, 0.0f, 0.0f, 30.0f);
        z3d.start(s);
    }
    EXPECT_GT(sht::rms(sht::channel(host.render(44100 / 2), 0)), 100.0);
    if (!GetParam().unload_while_active) {
        EXPECT_EQ(z3d.activate(0), Z3D_OK);
        host.render(4410);
    }
    host.unload_provider(provider);
    EXPECT_EQ(host.statistics().rejected_calls, 0u) << host.last_rejection();
    host.render(4410);  // the fade-out of what still sounded
    EXPECT_EQ(host.render(4410), sht::Frames(2 * 4410, 0)) << "nothing of the provider plays on";
    EXPECT_EQ(host.statistics().rejected_calls, 0u) << host.last_rejection();
}

INSTANTIATE_TEST_SUITE_P(Ends, CorrectProvider,
                         ::testing::Values(EndCase{"DeactivatedWhilePlaying", false}, EndCase{"UnloadedWhileActive", true}),
                         [](const auto& info) { return std::string(info.param.name); });



// ---- ticks of the module's own changes, read in time (click_figure.h)

constexpr double kTickHz = 40.0;
const double kTickAmplitude = 32768.0 * std::pow(10.0, -4.8 / 20.0);

// The largest step between neighbouring samples of x where the sine plays
// steadily on both sides of `at` (60..150 ms away): the sine's own.
double own_step(const std::vector<double>& x, size_t at) {
    const size_t near = 2646, far = 6615;
    return std::max(sht::largest_step(x, at - far, at - near), sht::largest_step(x, at + near, at + far));
}

struct TickScene {
    const char* name;
    int32_t rear_advance;  // -1: the module's own
    float max_distance;    // 0: the module's own
    // Where the source is before the first event and after each event.
    std::vector<std::array<float, 3>> places;
    bool stop_resume_end;  // the events are a stop, a resume and an end instead
};

class ModuleTicks : public ::testing::TestWithParam<std::tuple<TickScene, softhost::Resampling>> {};

// Events 0.3 s apart on a looping 40 Hz sine at -4.8 dBFS: within 50 ms of
// each, no step beyond 1 dB over the sine's own and the 1-10 kHz band 60 dB
// under the render's peak; and no underrun, as none of them leaves a gap.
TEST_P(ModuleTicks, NoChangeOfTheModuleTicksOrCountsAnUnderrun) {
    const auto& [c, law] = GetParam();
    constexpr size_t kGap = 13230;
    softhost::Config config;
    config.resampling = law;
    softhost::Host host(config);
    Activated module(host);
    if (c.rear_advance >= 0) module.audio.set_preference("Rear advance samples", c.rear_advance);
    const std::vector<int16_t> sine = mono(4.0, 22050, kTickHz, kTickAmplitude);
    void* s = module.play(c.places[0][0], c.places[0][1], c.places[0][2], &sine);
    if (c.max_distance > 0) {
        const auto distances = module.audio.function<decltype(Z3D_set_3D_sample_distances)>("Z3D_set_3D_sample_distances");
        distances(s, c.max_distance, c.max_distance / 2, 0.0f, 0.0f);  // loud, up to the maximum
    }
    const auto stop = module.audio.function<decltype(Z3D_stop_3D_sample)>("Z3D_stop_3D_sample");
    const auto resume = module.audio.function<decltype(Z3D_resume_3D_sample)>("Z3D_resume_3D_sample");
    const auto end = module.audio.function<decltype(Z3D_end_3D_sample)>("Z3D_end_3D_sample");
    sht::Frames out = host.render(kGap);
    std::vector<size_t> events;
    const size_t count = c.stop_resume_end ? 3 : c.places.size() - 1;
    for (size_t e = 0; e < count; ++e) {
        events.push_back(out.size() / 2);
        if (!c.stop_resume_end) module.z3d.set_position(s, c.places[e + 1][0], c.places[e + 1][1], c.places[e + 1][2]);
        else if (e == 0) stop(s);
        else if (e == 1) resume(s);
        else end(s);
        const sht::Frames part = host.render(kGap);
        out.insert(out.end(), part.begin(), part.end());
    }
    const std::vector<std::vector<double>> channels = {sht::channel(out, 0), sht::channel(out, 1)};
    const click::Measure measure(channels, 44100);
    for (const size_t at : events) {
        const double own = std::max(own_step(channels[0], at), own_step(channels[1], at));
        const click::Figure f = measure.at(at, own);
        std::printf("  %-14s %-6s %.2f s: step %+.2f dB over the sine's own, 1-10 kHz %.1f dB under the peak\n", c.name,
                    law == softhost::Resampling::sinc ? "sinc" : "linear", static_cast<double>(at) / 44100, f.step_db,
                    f.band_under_peak);
        EXPECT_LE(f.step_db, 1.0) << "at " << at;
        EXPECT_GE(f.band_under_peak, 60.0) << "at " << at;
    }
    EXPECT_EQ(host.statistics().underruns, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, ModuleTicks,
    ::testing::Combine(
        ::testing::Values(TickScene{"ahead_behind", 0, 0.0f, {{0.0f, 0.0f, 5.0f}, {0.0f, 0.0f, -5.0f}, {0.0f, 0.0f, 5.0f}}, false},
                          TickScene{"left_right", -1, 0.0f, {{-5.0f, 0.0f, 1.0f}, {5.0f, 0.0f, 1.0f}, {-5.0f, 0.0f, 1.0f}}, false},
                          TickScene{"past_max_distance", 0, 20.0f, {{3.0f, 0.0f, 15.0f}, {3.0f, 0.0f, 25.0f}, {3.0f, 0.0f, 15.0f}}, false},
                          TickScene{"stop_resume_end", 0, 0.0f, {{0.0f, 0.0f, -5.0f}}, true}),
        ::testing::Values(softhost::Resampling::linear, softhost::Resampling::sinc)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == softhost::Resampling::sinc ? "_sinc" : "_linear");
    });

// A source passing in front, its position moved on by the module's own
// automatic updates (every 100 ms, from its velocity), its rate stepping
// with the Doppler shift (by 17% where it passes straight ahead): the gains'
// ramps and the rate's glides leave the 1-10 kHz band under -75 dBFS. At 3D
// volume 64 the mix peaks near -5 dBFS and the limiter stays out of it.
TEST(Module, ASourcePassingOnTheModulesAutomaticUpdatesLeavesTheBandQuiet) {
    for (const softhost::Resampling law : {softhost::Resampling::linear, softhost::Resampling::sinc}) {
        softhost::Config config;
        config.resampling = law;
        softhost::Host host(config);
        Activated module(host);
        const std::vector<int16_t> sine = mono(4.0, 22050, kTickHz, kTickAmplitude);
        constexpr float kSpeed = 30.0f;  // units per second, along x, 5 units in front
        void* s = module.play(-45.0f, 0.0f, 5.0f, &sine);
        module.audio.function<decltype(Z3D_set_3D_sample_volume)>("Z3D_set_3D_sample_volume")(s, 64);
        module.z3d.set_velocity(s, kSpeed / 1000.0f, 0.0f, 0.0f);
        module.z3d.auto_update(s, 1);
        const sht::Frames out = host.render(3 * 44100);
        const click::Measure measure({sht::channel(out, 0), sht::channel(out, 1)}, 44100);
        const double band = measure.band_dbfs_over(4410, out.size() / 2 - 4410);
        float x = 0, y = 0, z = 0;
        module.audio.function<decltype(Z3D_3D_position)>("Z3D_3D_position")(s, &x, &y, &z);
        std::printf("  %s: 1-10 kHz band at most %.1f dBFS, the mix peaking at %.1f dBFS; the source went from x -45 to %.1f\n",
                    law == softhost::Resampling::sinc ? "sinc" : "linear", band, sht::db(measure.peak() / 32768.0),
                    static_cast<double>(x));
        EXPECT_GT(x, 30.0f) << "it moved on its own";
        EXPECT_EQ(host.statistics().limited_frames, 0u);
        EXPECT_LE(band, -75.0);
        EXPECT_GT(sht::rms(sht::channel(out, 0)), 300.0) << "it was heard";
    }
}

} // namespace
