// Events on a playing 40 Hz sine at -4.8 dBFS: no change of gain, no
// pause, no end may click. Judged from the rendered audio: the largest
// step between neighbouring samples stays within 1 dB of the sine's own,
// and nothing between 1 and 10 kHz comes within 60 dB of the sine's peak.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "softhost_support.h"

namespace {

constexpr double kRate = 44100;
constexpr double kHz = 40;
const double kAmplitude = 32768.0 * std::pow(10.0, -4.8 / 20.0);
constexpr size_t kAfter = 11025;

struct EventCase {
    const char* name;
    size_t frames_fed;                    // the sine's length in the sample's one half
    std::function<void(HostSample)> before;  // 0.1 s in
    std::function<void(HostSample)> event;   // at kEvent (not called for a sample that runs dry there)
};

// The event comes about 0.25 s in, at a chosen phase of the sine: a ramp
// adds most to the sine's own slope where the two slopes meet at the
// right angle of the cycle, so the cases go round it.
class Clicks : public ::testing::TestWithParam<std::tuple<EventCase, softhost::Resampling, int>> {};

TEST_P(Clicks, NoEventStepsBeyondTheSinesOwnSlopeOrSplattersIntoTheBand) {
    const auto& [c, law, degrees] = GetParam();
    const size_t kEvent = 11025 + static_cast<size_t>(std::lround(kRate / kHz * degrees / 360.0));
    softhost::Config config;
    config.resampling = law;
    softhost::Host host(config);
    const HostSample s = sht::new_sample();
    const sht::Frames sine = sht::stereo_sine(kHz, kRate, c.frames_fed ? c.frames_fed : kEvent, kAmplitude);
    auto* memory = static_cast<int16_t*>(VEX_mem_alloc_lock(static_cast<uint32_t>(sine.size() * 2)));
    ASSERT_NE(memory, nullptr);
    std::copy(sine.begin(), sine.end(), memory);
    VEX_load_sample_buffer(s, 0, memory, static_cast<uint32_t>(sine.size() * 2));
    sht::Frames out = host.render(4410);
    if (c.before) c.before(s);
    const sht::Frames until = host.render(kEvent - 4410);
    out.insert(out.end(), until.begin(), until.end());
    if (c.event) c.event(s);
    const sht::Frames rest = host.render(kAfter);
    out.insert(out.end(), rest.begin(), rest.end());

    const double own = 2 * kAmplitude * std::sin(sht::kPi * kHz / kRate);  // the sine's largest step
    double worst_step = -300, worst_band = -300;
    for (int ch = 0; ch < 2; ++ch) {
        const std::vector<double> x = sht::channel(out, ch);
        worst_step = std::max(worst_step, sht::db(sht::largest_step(x, kEvent - 2205, kEvent + 4410) / own));
        // 4096 frames from just before the event: the ramp and its corners.
        worst_band = std::max(worst_band, sht::band_peak_dbfs(x, kEvent - 1024, 4096, 1000, 10000, kRate));
    }
    const double peak = sht::db(kAmplitude / 32768.0);
    std::printf("  %-12s %-6s %3d deg: step %+.2f dB over the sine's own, 1-10 kHz %.1f dB below its peak\n", c.name,
                law == softhost::Resampling::sinc ? "sinc" : "linear", degrees, worst_step, peak - worst_band);
    EXPECT_LE(worst_step, 1.0);
    EXPECT_LE(worst_band, peak - 60.0);
    VEX_end_sample(s);
    host.render(1024);
    VEX_mem_free_lock(memory);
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
