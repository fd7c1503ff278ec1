// Events on a playing 40 Hz sine at -4.8 dBFS: no change of gain, no
// pause, no end may click. Judged from the rendered audio, within 50 ms of
// each event: the largest step between neighbouring samples stays within
// 1 dB of the sine's own, and the render band-passed to 1-10 kHz stays 60 dB
// under the render's peak sample (click_figure.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "softhost_support.h"
#include "tests/support/click_figure.h"

namespace {

constexpr double kRate = 44100;
constexpr double kHz = 40;
const double kAmplitude = 32768.0 * std::pow(10.0, -4.8 / 20.0);
constexpr size_t kBefore = 8820;  // 0.2 s in: the band-pass settles well before
constexpr size_t kEventAt = 17640;  // 0.4 s in, plus the phase of the case
constexpr size_t kAfter = 11025;

struct EventCase {
    const char* name;
    size_t frames_fed;                    // the sine's length in the sample's one half
    std::function<void(HostSample)> before;  // at kBefore
    std::function<void(HostSample)> event;   // at kEvent (not called for a sample that runs dry there)
    std::function<void(HostSample)> midway = nullptr;  // kMidway after the event, while its ramp runs
};

constexpr size_t kMidway = 176;  // 4 ms

// The event comes about 0.4 s in, at a chosen phase of the sine: a ramp
// adds most to the sine's own slope where the two slopes meet at the
// right angle of the cycle, so the cases go round it.
class Clicks : public ::testing::TestWithParam<std::tuple<EventCase, softhost::Resampling, int>> {};

TEST_P(Clicks, NoEventStepsBeyondTheSinesOwnSlopeOrSplattersIntoTheBand) {
    const auto& [c, law, degrees] = GetParam();
    const size_t kEvent = kEventAt + static_cast<size_t>(std::lround(kRate / kHz * degrees / 360.0));
    softhost::Config config;
    config.resampling = law;
    softhost::Host host(config);
    const HostSample s = sht::new_sample();
    const sht::Frames sine = sht::stereo_sine(kHz, kRate, c.frames_fed ? c.frames_fed : kEvent, kAmplitude);
    auto* memory = static_cast<int16_t*>(VEX_mem_alloc_lock(static_cast<uint32_t>(sine.size() * 2)));
    ASSERT_NE(memory, nullptr);
    std::copy(sine.begin(), sine.end(), memory);
    VEX_load_sample_buffer(s, 0, memory, static_cast<uint32_t>(sine.size() * 2));
    sht::Frames out = host.render(kBefore);
    if (c.before) c.before(s);
    const sht::Frames until = host.render(kEvent - kBefore);
    out.insert(out.end(), until.begin(), until.end());
    if (c.event) c.event(s);
    size_t left = kAfter;
    if (c.midway) {
        const sht::Frames part = host.render(kMidway);
        out.insert(out.end(), part.begin(), part.end());
        c.midway(s);
        left -= kMidway;
    }
    const sht::Frames rest = host.render(left);
    out.insert(out.end(), rest.begin(), rest.end());

    const double own = 2 * kAmplitude * std::sin(sht::kPi * kHz / kRate);  // the sine's largest step
    const click::Measure measure({sht::channel(out, 0), sht::channel(out, 1)}, kRate);
    std::vector<size_t> events = {kEvent};
    if (c.before) events.push_back(kBefore);
    for (const size_t at : events) {
        const click::Figure f = measure.at(at, own);
        std::printf("  %-12s %-6s %3d deg, %.2f s: step %+.2f dB over the sine's own, 1-10 kHz %.1f dB under the peak\n",
                    c.name, law == softhost::Resampling::sinc ? "sinc" : "linear", degrees, static_cast<double>(at) / kRate,
                    f.step_db, f.band_under_peak);
        EXPECT_LE(f.step_db, 1.0) << "at " << at;
        EXPECT_GE(f.band_under_peak, 60.0) << "at " << at;
    }
    VEX_end_sample(s);
    host.render(1024);
    VEX_mem_free_lock(memory);
}

// The measure itself adds nothing: the steady sine, cut off where the
// render starts and ends, reads far under the bar within 50 ms of any
// frame at least 0.1 s from either end.
TEST(ClickMeasure, ReadsNothingOfASteadySineAndAStepOfItsOwnSlope) {
    const sht::Frames sine = sht::stereo_sine(kHz, kRate, 44100, kAmplitude);
    const click::Measure measure({sht::channel(sine, 0)}, kRate);
    const double own = 2 * kAmplitude * std::sin(sht::kPi * kHz / kRate);
    for (size_t at = 4410; at + 4410 <= 44100; at += 2205) {
        const click::Figure f = measure.at(at, own);
        EXPECT_GE(f.band_under_peak, 85.0) << "at " << at;  // the sine's own rounding to 16 bits
        EXPECT_NEAR(f.step_db, 0.0, 0.05) << "at " << at;
    }
    // A break in the sine (a quarter cycle dropped) is a click the measure sees.
    std::vector<double> broken = sht::channel(sine, 0);
    broken.erase(broken.begin() + 22050, broken.begin() + 22050 + 276);
    const click::Measure heard({broken}, kRate);
    EXPECT_LT(heard.at(22050, own).band_under_peak, 40.0);
}

const std::vector<EventCase> kEvents = {
    {"volume", 44100, nullptr, [](HostSample s) { VEX_set_sample_volume(s, 30); }},
    {"volume-up", 44100, [](HostSample s) { VEX_set_sample_volume(s, 20); }, [](HostSample s) { VEX_set_sample_volume(s, 127); }},
    {"pan-jump", 44100, [](HostSample s) { VEX_set_sample_pan(s, 0); }, [](HostSample s) { VEX_set_sample_pan(s, 127); }},
    {"stop", 44100, nullptr, [](HostSample s) { VEX_stop_sample(s); }},
    {"resume", 44100, [](HostSample s) { VEX_stop_sample(s); }, [](HostSample s) { VEX_resume_sample(s); }},
    {"end", 44100, nullptr, [](HostSample s) { VEX_end_sample(s); }},
    {"cull", 44100, nullptr, [](HostSample s) {
         VEX_set_sample_volume(s, 0);
         VEX_stop_sample(s);
     }},
    {"release", 44100, nullptr, [](HostSample s) { VEX_release_sample_handle(s); }},
    {"running-dry", 0, nullptr, nullptr},  // fed up to the event
    // A Doppler step of 15% down and one back up: the rate glides.
    {"rate-down", 44100, nullptr, [](HostSample s) { VEX_set_sample_playback_rate(s, 37485); }},
    {"rate-up", 44100, [](HostSample s) { VEX_set_sample_playback_rate(s, 37485); },
     [](HostSample s) { VEX_set_sample_playback_rate(s, 44100); }},
    // Changes that come while a ramp runs: each goes on from where the gain
    // stands, at the slope it has.
    {"down-up", 44100, nullptr, [](HostSample s) { VEX_set_sample_volume(s, 10); },
     [](HostSample s) { VEX_set_sample_volume(s, 127); }},
    {"stop-resume", 44100, nullptr, [](HostSample s) { VEX_stop_sample(s); }, [](HostSample s) { VEX_resume_sample(s); }},
    {"pan-back", 44100, [](HostSample s) { VEX_set_sample_pan(s, 0); }, [](HostSample s) { VEX_set_sample_pan(s, 127); },
     [](HostSample s) { VEX_set_sample_pan(s, 0); }},
};

INSTANTIATE_TEST_SUITE_P(Events, Clicks,
                         ::testing::Combine(::testing::ValuesIn(kEvents),
                                            ::testing::Values(softhost::Resampling::linear, softhost::Resampling::sinc),
                                            ::testing::Values(0, 60, 120, 180, 240, 300)),
                         [](const auto& info) {
                             std::string name = std::string(std::get<0>(info.param).name) +
                                                (std::get<1>(info.param) == softhost::Resampling::sinc ? "_sinc_" : "_linear_") +
                                                std::to_string(std::get<2>(info.param));
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

} // namespace
