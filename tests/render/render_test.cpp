// End-to-end renders through the real module on the software host, measured
// from the audio that comes out, and the command line around them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "analysis.h"
#include "cli.h"
#include "cli_in_process.h"
#include "player.h"
#include "plot.h"
#include "report.h"
#include "z3d_surround.h"
#include "ring_scene.h"
#include "scene.h"
#include "simd.h"

namespace fs = std::filesystem;
using namespace render;

namespace {

// A render and the audio it made.
struct Heard {
    Rendered summary;
    int32_t rate = 0;
    std::vector<int16_t> stereo; // interleaved L, R
    size_t frames() const { return stereo.size() / 2; }
};

// Parses the scene, loads its sounds and plays it through the provider at Z3D_MODULE_PATH,
// collecting the audio on the way. Nothing is caught here, so a scene that fails to parse or
// render ends the calling test with its exception.
Heard render_scene(const std::string& json) {
    Scene scene = parse_scene(json, "test.json", ".");
    load_sounds(scene);
    PlayOptions options;
    options.provider = Z3D_MODULE_PATH;
    Heard h;
    // n counts frames, so a block holds 2 * n samples. Blocks are appended in the order they come,
    // which keeps frame i of the render at stereo[2 * i] and stereo[2 * i + 1]. The lambda holds h
    // by reference, so h has to outlive the call to play_scene.
    options.audio.push_back([&h](const int16_t* d, size_t n) { h.stereo.insert(h.stereo.end(), d, d + 2 * n); });
    h.summary = play_scene(scene, options);
    h.rate = h.summary.rate;
    return h;
}

// Both times are truncated to frames and the range is half open: 0.1 to 0.3 s at 22050 Hz is
// frames 2205 up to but not including 6615. The end must not come before the start, since the
// unsigned difference would wrap to a huge length.
Levels levels_between(const Heard& r, double from, double to) {
    const size_t first = static_cast<size_t>(from * r.rate);
    return measure(r.stereo, first, static_cast<size_t>(to * r.rate) - first);
}

// The frequency of C = (L + R) / 2 between two times, from its rising zero
// crossings (interpolated between samples).
double frequency_between(const Heard& r, double from, double to) {
    // A negative value marks that no crossing has been seen yet; real positions are never below
    // zero.
    double first = -1.0, last = -1.0;
    int crossings = 0;
    double previous = 0.0;
    for (size_t i = static_cast<size_t>(from * r.rate); i < static_cast<size_t>(to * r.rate); ++i) {
        const double c = (r.stereo[2 * i] + r.stereo[2 * i + 1]) / 2.0;
        // previous starts at 0, so the first frame of the range cannot count as a crossing,
        // whatever the audio did before it. Asking for a strictly negative sample before a
        // non-negative one counts a rise that lands exactly on zero once.
        if (i > 0 && previous < 0.0 && c >= 0.0) {
            // The straight line between the two samples gives the fraction of a frame. With
            // previous = -100 and c = 300 it is -100 / -400 = 0.25, a quarter of the way from
            // frame i - 1 to frame i.
            const double at = static_cast<double>(i - 1) + previous / (previous - c);
            if (first < 0.0) first = at;
            last = at;
            ++crossings;
        }
        previous = c;
    }
    // n crossings enclose n - 1 whole periods: five crossings that span 176.4 frames at 44100 Hz
    // give 4 * 44100 / 176.4 = 1000 Hz. With fewer than two there is no period to measure, and 0
    // is returned instead of dividing by zero.
    return crossings > 1 ? (crossings - 1) * r.rate / (last - first) : 0.0;
}

// Seconds of audio (in 10 ms blocks) whose C level exceeds -60 dBFS.
double sounding_seconds(const Heard& r) {
    // The division truncates: at 22050 Hz a block is 220 frames, a little under 10 ms, yet counts
    // as 0.01 s. A last stretch shorter than a block is left out, so callers need a tolerance of a
    // few blocks.
    const size_t block = static_cast<size_t>(r.rate / 100);
    double seconds = 0.0;
    for (size_t i = 0; i + block <= r.frames(); i += block) {
        if (measure(r.stereo, i, block).centre > -60.0) seconds += 0.01;
    }
    return seconds;
}

// Both arguments are pasted into the JSON as they are, so each must be a list of members without
// braces or a trailing comma. The tone lasts 0.8 s of the default one-second render, which leaves
// room to measure away from its start and end.
std::string one_source(const std::string& preferences, const std::string& fields, double duration = 1.0) {
    return R"({"duration": )" + std::to_string(duration) + R"(, "rate": 22050, "preferences": {)" + preferences +
           R"(}, "sources": [{"sound": {"type": "tone", "frequency": 500, "duration": 0.8}, )" + fields + "}]}";
}

// A value of the preference under test, with the separation it must reach between the sum and the
// difference of the channels.
struct Law {
    int rear_advance;
    double separation; // dB at least, C over S ahead and S over C behind
};

class FrontAndBack : public ::testing::TestWithParam<Law> {};

// Renders the same tone 30 units ahead and 30 behind and compares C with S in each. The span from
// 0.1 to 0.7 s lies inside the 0.8 s tone, so neither its onset nor its end pulls the levels down.
TEST_P(FrontAndBack, AheadIsFrontAndBehindIsSurround) {
    const std::string pref = R"("Rear advance samples": )" + std::to_string(GetParam().rear_advance);
    const Levels ahead =
        levels_between(render_scene(one_source(pref, R"("position": [0, 0, 30], "distances": {"min": 10})")), 0.1, 0.7);
    const Levels behind =
        levels_between(render_scene(one_source(pref, R"("position": [0, 0, -30], "distances": {"min": 10})")), 0.1, 0.7);
    EXPECT_GT(ahead.centre - ahead.surround, GetParam().separation);
    EXPECT_GT(behind.surround - behind.centre, GetParam().separation);
    // The same sound at the same distance: the same total level either way.
    EXPECT_NEAR(ahead.left, behind.left, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Render, FrontAndBack,
                         ::testing::Values(Law{0, 30.0},  // hard switch at the listener's ear line
                                           Law{32, 5.0})); // crossfade along the facing

// Two tones in one render, the second twice as far away and starting after the first has ended at
// 0.4 s. Each is measured over the middle 0.2 s of its 0.4 s, so neither leaks into the other's
// reading. Doubling the distance halves the amplitude, and 20 log10(2) is 6.02 dB.
TEST(Render, LevelFallsSixDecibelsPerDoublingBeyondTheMinimumDistance) {
    const Heard r = render_scene(R"({"duration": 1.0, "rate": 22050,
      "preferences": {"Rear advance samples": 0},
      "sources": [
        {"sound": {"type": "tone", "frequency": 500, "duration": 0.4}, "position": [0, 0, 40], "start": 0.0},
        {"sound": {"type": "tone", "frequency": 500, "duration": 0.4}, "position": [0, 0, 80], "start": 0.5}]})");
    const double near_db = levels_between(r, 0.1, 0.3).centre;
    const double far_db = levels_between(r, 0.6, 0.8).centre;
    EXPECT_NEAR(near_db - far_db, 6.0, 0.5);
    // Within the minimum distance (20) there is no attenuation: 127 becomes 126.
    EXPECT_NEAR(near_db, 20.0 * std::log10(0.5 * 126.0 / 127.0 / std::sqrt(2.0)) - 6.0, 0.5);
}

TEST(Render, DopplerFollowsThePath) {
    // 1000 Hz at 22050 Hz, approaching at 100 units per second: the module
    // plays it at 30697 Hz.
    const Heard r = render_scene(R"({"duration": 1.0, "rate": 44100,
      "preferences": {"Rear advance samples": 0},
      "sources": [{"sound": {"type": "tone", "frequency": 1000, "duration": 1.0, "rate": 22050},
                   "path": [{"time": 0, "position": [0, 0, 150]}, {"time": 1, "position": [0, 0, 50]}]}]})");
    // This comes to about 1392 Hz, checked to within 1 % or 14 Hz. At 30697 Hz one pass of the
    // sound's 22050 samples lasts only 0.718 s, so a measurement that ends at 0.7 s stays within
    // the first pass.
    const double expected = 1000.0 * 30697.0 / 22050.0;
    EXPECT_NEAR(frequency_between(r, 0.3, 0.7), expected, expected * 0.01);
}

TEST(Render, SourceBeyondItsMaximumDistanceFallsSilent) {
    // Moves from 20 to 120 units in a second; beyond 60 after 0.4 s.
    const Heard r = render_scene(R"({"duration": 1.0, "rate": 22050,
      "sources": [{"sound": {"type": "noise", "duration": 1.0}, "distances": {"max": 60, "min": 20},
                   "path": [{"time": 0, "position": [0, 0, 20]}, {"time": 1, "position": [0, 0, 120]}]}]})");
    // At 0.35 s the source is 55 units away, still inside its maximum of 60.
    EXPECT_GT(levels_between(r, 0.05, 0.35).left, -40.0);
    // At 0.45 s the source is at 65 units. The 0.05 s since it crossed the limit gives the module
    // and the host time to act on it; from here on both channels must be exactly zero, not merely
    // quiet.
    const size_t from = static_cast<size_t>(0.45 * r.rate);
    for (size_t i = 2 * from; i < r.stereo.size(); ++i) {
        ASSERT_EQ(r.stereo[i], 0) << "sound at frame " << i / 2;
    }
}

// A pass is 0.2 s, so 0.2 s and 0.6 s of sound are expected. The tolerance of 0.025 s is two and a
// half of the blocks that sounding_seconds counts in. Without a fade the tone keeps its level up
// to the ends of each pass.
TEST(Render, LoopCountPlaysThatManyPasses) {
    for (int passes : {1, 3}) {
        SCOPED_TRACE(passes);
        const Heard r = render_scene(R"({"duration": 1.0, "rate": 22050,
          "preferences": {"Rear advance samples": 0},
          "sources": [{"sound": {"type": "tone", "frequency": 500, "duration": 0.2, "fade": 0},
                       "position": [0, 0, 10], "loop_count": )" + std::to_string(passes) + "}]}");
        EXPECT_NEAR(sounding_seconds(r), 0.2 * passes, 0.025);
    }
}

TEST(Render, EventsOfManySourcesComeAtTheirTimesWhateverTheirOrderInTheScene) {
    // Twelve sources in a scene order unlike their time order, two of them
    // at the same moment: each sounds from its start to its stop only.
    constexpr int SLOTS = 11;
    // Slot numbers in scene order. Slots 0 to 10 are all used and slot 3 twice, which makes twelve
    // sources in eleven slots.
    const int slot_of[12] = {7, 2, 10, 0, 5, 9, 3, 3, 8, 1, 6, 4};
    // Slots are 0.2 s apart and a source is stopped 0.1 s after it starts, so sound and silence
    // alternate. The last slot starts at 2.02 s and stops at 2.12 s, inside the 2.3 s render.
    auto start_of = [](int slot) { return 0.02 + 0.2 * slot; };
    std::string sources;
    for (int slot : slot_of) {
        // The sound itself lasts 0.5 s, well beyond the stop at start + 0.1, so the silence
        // checked below has to come from the stop event and not from the sound running out.
        const double start = start_of(slot);
        sources += std::string(sources.empty() ? "" : ", ") +
                   R"({"sound": {"type": "tone", "frequency": 500, "duration": 0.5, "fade": 0}, "loop_count": 0,
                       "position": [0, 0, 10], "start": )" + std::to_string(start) +
                   R"(, "events": [{"time": )" + std::to_string(start + 0.1) + R"(, "action": "stop"}]})";
    }
    const Heard r = render_scene(R"({"duration": 2.3, "rate": 22050, "preferences": {"Rear advance samples": 0},
                                     "sources": [)" + sources + "]}");
    for (int slot = 0; slot < SLOTS; ++slot) {
        SCOPED_TRACE(slot);
        const double start = start_of(slot);
        // A start is heard within one fill of the module, a stop within
        // the host's ramp after it.
        EXPECT_LT(levels_between(r, start - 0.05, start).centre, -60.0);
        EXPECT_GT(levels_between(r, start + 0.05, start + 0.1).centre, -20.0);
        // This window begins 0.05 s after the stop and ends 5 ms before the next slot starts, so
        // it must catch neither the tail of this source nor the onset of the next.
        EXPECT_LT(levels_between(r, start + 0.15, start + 0.195).centre, -60.0);
    }
}

TEST(Render, DurationOrRateOutOfRangeIsRefusedBeforeRendering) {
    struct Case {
        double duration;
        int32_t rate;
        const char* message;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : {Case{nan, 44100, "duration of nan s"}, Case{INFINITY, 44100, "duration of inf s"},
                          Case{0.0, 44100, "duration of 0 s"}, Case{-1.0, 44100, "duration of -1 s"},
                          Case{1e-6, 8000, "shorter than one frame"}, Case{1.0, 0, "rate 0 Hz"},
                          Case{1.0, 400000, "rate 400000 Hz"}}) {
        SCOPED_TRACE(c.message);
        // A valid scene is parsed first and its fields overwritten afterwards, so the values reach
        // play_scene's own checks without meeting the parser's. JSON has no way to write NaN or
        // infinity in any case. The duration of 1e-6 s at 8000 Hz is 0.008 of a frame, hence the
        // message about one frame.
        Scene scene = parse_scene(R"({"sources": [{"sound": {"type": "tone"}}]})", "test.json", ".");
        load_sounds(scene);
        scene.duration = c.duration;
        scene.rate = c.rate;
        PlayOptions options;
        options.provider = Z3D_MODULE_PATH;
        try {
            play_scene(scene, options);
            ADD_FAILURE() << "rendered";
        } catch (const RenderError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// A sound card that plays instantly, or refuses every block.
class FakeCard : public LiveDevice {
public:
    // The choice is fixed for the card's life: a refusing card throws from the very first block it
    // is handed.
    explicit FakeCard(bool refuses) : refuses_(refuses) {}
    void queue(const int16_t*, size_t frames) override {
        if (refuses_) throw std::runtime_error("the sound card is gone");
        played += frames;
    }
    size_t played = 0;

private:
    bool refuses_;
};

// The card throws a std::runtime_error, but the caller must see a RenderError that still carries
// the card's own words. Any other exception type escapes the catch and fails the test.
TEST(Render, LiveOutputThatFailsEndsThePlaybackWithItsReason) {
    Scene scene = parse_scene(R"({"duration": 0.5, "sources": [{"sound": {"type": "tone"}}]})", "test.json", ".");
    load_sounds(scene);
    PlayOptions options;
    options.provider = Z3D_MODULE_PATH;
    FakeCard card(true);
    options.live = &card;
    try {
        play_scene(scene, options);
        ADD_FAILURE() << "played";
    } catch (const RenderError& e) {
        EXPECT_NE(std::string(e.what()).find("the sound card is gone"), std::string::npos) << e.what();
    }
}

TEST(Render, StopFlagEndsTheRenderBetweenBlocks) {
    Scene scene = parse_scene(R"({"duration": 60, "sources": [{"sound": {"type": "tone"}}]})", "test.json", ".");
    load_sounds(scene);
    std::atomic<int> stop{0};
    PlayOptions options;
    options.provider = Z3D_MODULE_PATH;
    options.stop = &stop;
    size_t frames = 0;
    // The flag is raised from inside the audio callback once 44100 frames have come through, so
    // the request arrives in the middle of a 60 second render. The value stored, 15, is SIGTERM's
    // number and has to come back from the exception's signal().
    options.audio.push_back([&](const int16_t*, size_t n) {
        frames += n;
        if (frames >= 44100) stop = 15;
    });
    try {
        play_scene(scene, options);
        ADD_FAILURE() << "rendered to the end";
    } catch (const RenderInterrupted& e) {
        EXPECT_EQ(e.signal(), 15);
    }
    // Blocks already under way may still arrive after the flag is set, but fewer than 4096 frames
    // past the mark.
    EXPECT_LT(frames, 44100u + 4096u);
}

// 1500 frames at 1000 Hz in windows of one second give one from 0 to 1 s and a short one whose end
// is cut to the render's 1.5 s. A window length of zero, below zero or NaN must give an empty
// list.
TEST(Analysis, WindowsCoverTheRenderAndNoneComeOfNoLength) {
    const std::vector<int16_t> silence(2 * 1500, 0);
    Analyser a(1000, 1500, 1.0);
    a.add_audio(silence.data(), 1500);
    const std::vector<Window> windows = a.finish(0, 0);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[1].end, 1.5);
    for (double seconds : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        Analyser none(1000, 1500, seconds);
        none.add_audio(silence.data(), 1500);
        EXPECT_TRUE(none.finish(0, 0).empty()) << seconds;
    }
}

// Windows measured in one pass, whatever blocks the audio comes in, are
// the levels of their frames; each source shows as probed nearest the
// middle, at a moment it plays if there is one; the clipping counts are the
// differences of the totals.
TEST(Analysis, LevelsAreExactSumsOfSquaresUpToFullScale) {
    // Full-scale corners, where (L + R)² and (L - R)² reach 2^32, among
    // ordinary frames; a silent channel reads -infinity.
    std::vector<int16_t> stereo = {-32768, -32768, 32767, -32768, -32768, 32767, 32767, 32767, 0, 0};
    // Multiplying by a prime and reducing modulo 65536 spreads the samples over the whole 16-bit
    // range in a fixed order: i = 1 gives 7919 - 32768 = -24849 on the left. The largest product,
    // 996 * 104729, still fits an int.
    for (int i = 0; i < 997; ++i) {
        stereo.push_back(static_cast<int16_t>((i * 7919) % 65536 - 32768));
        stereo.push_back(static_cast<int16_t>((i * 104729) % 65536 - 32768));
    }
    const size_t frames = stereo.size() / 2;
    // One corner frame alone can add 2^32 to a sum, so 32 bits would overflow at once. With 64-bit
    // integers the reference stays exact until the single division in db.
    int64_t l2 = 0, r2 = 0, c2 = 0, s2 = 0;
    for (size_t i = 0; i < frames; ++i) {
        const int64_t l = stereo[2 * i], r = stereo[2 * i + 1];
        l2 += l * l;
        r2 += r * r;
        c2 += (l + r) * (l + r);
        s2 += (l - r) * (l - r);
    }
    // C and S are half the sum and half the difference, so their squares carry a factor of 1/4.
    // Passing a scale of 4 applies it once at the end, which lets the sums above use L + R and L -
    // R without halving and losing a bit.
    auto db = [&](int64_t sum, double scale) {
        return 10.0 * std::log10(static_cast<double>(sum) / (scale * 32768.0 * 32768.0) / static_cast<double>(frames));
    };
    const Levels got = measure(stereo, 0, frames);
    EXPECT_DOUBLE_EQ(got.left, db(l2, 1.0));
    EXPECT_DOUBLE_EQ(got.right, db(r2, 1.0));
    EXPECT_DOUBLE_EQ(got.centre, db(c2, 4.0));
    EXPECT_DOUBLE_EQ(got.surround, db(s2, 4.0));
    // The first frame alone: everything in C, nothing in S.
    const Levels corner = measure(stereo, 0, 1);
    // Both samples are -32768: (L + R)² is 2^32, and divided by 4 * 2^30 that is exactly 1, or 0
    // dB. L - R is 0, whose logarithm is minus infinity.
    EXPECT_DOUBLE_EQ(corner.centre, 0.0);
    EXPECT_TRUE(std::isinf(corner.surround) && corner.surround < 0.0);
    EXPECT_DOUBLE_EQ(measure(stereo, 1, 1).surround, 10.0 * std::log10(65535.0 * 65535.0 / (4.0 * 32768.0 * 32768.0)));
}

TEST(Analysis, OnePassGivesEachWindowItsFramesAndProbes) {
    constexpr int32_t rate = 1000;
    constexpr uint64_t frames = 2300; // windows of 1 s: 0-1, 1-2, 2-2.3
    std::vector<int16_t> stereo(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        // i is unsigned, so the subtraction wraps below zero, and the cast to 16 bits brings the
        // negative value back: at i = 0, 0 - 10000 becomes -10000. The samples run from -10000 to
        // 9999.
        stereo[2 * i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
        stereo[2 * i + 1] = static_cast<int16_t>(i < 1000 ? 3000 : -3000);
    }
    // Probes every 0.05 s: the source plays only from 1.1 to 1.3 s; the
    // host has clipped one sample per probe so far.
    std::vector<Probe> probes;
    // k runs from 0 to 46, so the last probe falls on frame 2300, just past the final frame of
    // audio.
    for (int k = 0; k * 50 <= static_cast<int>(frames); ++k) {
        Probe p;
        p.time = k * 0.05;
        p.frame = static_cast<uint64_t>(k * 50);
        p.clipped_samples = static_cast<uint64_t>(k);
        SourceProbe sp;
        sp.status = (k >= 22 && k <= 26) ? SAMPLE_PLAYING : SAMPLE_DONE;
        // The distance is the probe's own number, so the checks below can tell which probe a
        // window picked.
        sp.distance = k;
        p.sources.push_back(sp);
        probes.push_back(p);
    }
    for (size_t block : {1u, 7u, 50u, 4096u}) {
        SCOPED_TRACE(block);
        Analyser a(rate, frames, 1.0);
        size_t next_probe = 0;
        for (uint64_t f = 0; f < frames;) {
            // As the player does: a probe after the audio up to its frame.
            while (next_probe < probes.size() && probes[next_probe].frame <= f) a.add_probe(probes[next_probe++]);
            uint64_t n = std::min<uint64_t>(block, frames - f);
            // A block is cut short at the next probe, so the audio before a probe is handed over
            // before it and the audio after it later. The loop above has taken the probes up to f,
            // so the next one lies beyond f and n is at least 1.
            if (next_probe < probes.size()) n = std::min<uint64_t>(n, probes[next_probe].frame - f);
            a.add_audio(stereo.data() + 2 * f, static_cast<size_t>(n));
            f += n;
        }
        while (next_probe < probes.size()) a.add_probe(probes[next_probe++]);
        // The first total, 100, is larger than the 46 that the last probe counted. It stands for
        // samples clipped after that probe, which have to be credited to the last window.
        const std::vector<Window> w = a.finish(100, 0);
        ASSERT_EQ(w.size(), 3u);
        const size_t bounds[4] = {0, 1000, 2000, 2300};
        for (size_t k = 0; k < 3; ++k) {
            const Levels expected = measure(stereo, bounds[k], bounds[k + 1] - bounds[k]);
            EXPECT_DOUBLE_EQ(w[k].levels.left, expected.left);
            EXPECT_DOUBLE_EQ(w[k].levels.centre, expected.centre);
            EXPECT_DOUBLE_EQ(w[k].levels.surround, expected.surround);
            ASSERT_EQ(w[k].sources.size(), 1u);
        }
        EXPECT_EQ(w[0].sources[0].distance, 10.0); // the middle, 0.5 s
        // The middle of this window is 1.5 s, which is probe 30, but the source is done by then.
        // Of the playing probes 22 to 26, the last one, at 1.3 s, is the closest.
        EXPECT_EQ(w[1].sources[0].distance, 26.0); // playing, nearest to 1.5 s
        EXPECT_EQ(w[2].sources[0].distance, 43.0); // the last probe at or before 2.15 s
        // The running count is 20 at 1 s and 40 at 2 s, so the first two windows get 20 each. The
        // last takes 100 - 40 = 60 rather than the 6 that the probes alone would give.
        EXPECT_EQ(w[0].clipped_samples, 20u);
        EXPECT_EQ(w[1].clipped_samples, 20u);
        EXPECT_EQ(w[2].clipped_samples, 100u - 40u); // the totals close the last window
    }
}

// The report's and the plot's analysers share one pass over the audio:
// windows whose edges do not nest (an odd rate, 1 s against 0.23 s), fed in
// blocks of any size, each read the levels of exactly its own frames.
TEST(Analysis, AnalysersFedTogetherEachMeasureTheirOwnWindows) {
    // At 1003 Hz a window of 0.23 s is 230.69 frames, so its edges have to be rounded to whole
    // frames and drift against the edges of the one-second windows.
    constexpr int32_t rate = 1003;
    constexpr uint64_t frames = 2500;
    std::vector<int16_t> stereo(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        stereo[2 * i] = static_cast<int16_t>((i * 7919) % 30000 - 15000);
        stereo[2 * i + 1] = static_cast<int16_t>((i * 104729) % 20000 - (i < 1200 ? 2000 : 18000));
    }
    for (size_t block : {1u, 97u, 4096u}) {
        SCOPED_TRACE(block);
        Analyser seconds(rate, frames, 1.0);
        Analyser short_windows(rate, frames, 0.23);
        const AudioReceiver both = Analyser::audio_receiver({&seconds, &short_windows});
        // One call feeds both analysers the same block. The last block is cut to the frames that
        // are left, since 97 and 4096 do not divide 2500.
        for (uint64_t f = 0; f < frames; f += block) both(stereo.data() + 2 * f, std::min<uint64_t>(block, frames - f));
        for (auto [analyser, length] : {std::pair{&seconds, 1.0}, std::pair{&short_windows, 0.23}}) {
            SCOPED_TRACE(length);
            const std::vector<Window> w = analyser->finish(0, 0);
            // 2500 frames are about 2.49 s, which makes 3 windows of 1 s and 11 of 0.23 s, the
            // last of each being a short one.
            ASSERT_EQ(w.size(), static_cast<size_t>(std::ceil(static_cast<double>(frames) / rate / length)));
            for (const Window& window : w) {
                // Both edges are rounded in the same way, so a window's last frame limit is the
                // first frame of the next, and no frame is counted twice or dropped. The first
                // short window is frames 0 to 230, since 230.69 rounds to 231.
                const auto first = static_cast<size_t>(std::llround(window.start * rate));
                const auto last = std::min<size_t>(frames, static_cast<size_t>(std::llround(window.end * rate)));
                const Levels expected = measure(stereo, first, last - first);
                // Plain equality, not a tolerance: sharing the pass must not change a single bit
                // of the result that measure gives for the same frames.
                EXPECT_EQ(window.levels.left, expected.left) << window.start;
                EXPECT_EQ(window.levels.right, expected.right) << window.start;
                EXPECT_EQ(window.levels.centre, expected.centre) << window.start;
                EXPECT_EQ(window.levels.surround, expected.surround) << window.start;
            }
        }
    }
}

// A path on Linux can hold bytes that are not valid UTF-8, and nlohmann::json by default throws
// when asked to write such a string. Here 0xff is never valid, and 0xc3 opens a two-byte sequence
// that the following dot cuts off. The parse below also shows that the report is well-formed JSON.
TEST(Report, JsonCarriesPathsThatAreNotUtf8) {
    Rendered r;
    r.frame_count = 44100;
    ReportInfo info;
    info.scene = "scene-\xff.json";
    info.files.emplace_back("stereo", "out-\xc3.wav");
    const nlohmann::json j = nlohmann::json::parse(json_report(r, {}, info));
    EXPECT_EQ(j["scene"], "scene-\xef\xbf\xbd.json"); // U+FFFD in place of the byte
    EXPECT_EQ(j["files"]["stereo"], "out-\xef\xbf\xbd.wav");
}

// The literals in the title are split because a hex escape takes as many hex digits as follow it:
// without the break, the letter b after \x01 would become part of the escape.
TEST(Plot, TitleKeepsUtf8AndReplacesWhatXmlCannotHold) {
    Rendered r;
    r.frame_count = 44100;
    // A control character, a lone byte, a cut-off sequence, an overlong '/'
    // and a surrogate; then a valid two-byte and a valid four-byte character.
    const std::string svg = plot_svg(r, {}, {}, "a\x01" "b\xff" "c\xe2\x82" "d\xc0\xaf" "e\xed\xa0\x80" "f \xc3\xa9 \xf0\x9f\x8e\xa7 <&>");
    const std::string r1 = "\xef\xbf\xbd";
    // The number of marks is part of the check. The cut-off sequence e2 82 gives one, the overlong
    // c0 af two and the surrogate ed a0 80 three, while the two valid characters pass unchanged
    // and the markup characters are escaped.
    EXPECT_NE(svg.find("a" + r1 + "b" + r1 + "c" + r1 + r1 + "d" + r1 + r1 + "e" + r1 + r1 + r1 +
                       "f \xc3\xa9 \xf0\x9f\x8e\xa7 &lt;&amp;&gt;"),
              std::string::npos)
        << svg.substr(0, 400);
}

// Runs the command line inside the test process and keeps its output and files for inspection.
// Each test gets an empty directory that is deleted after it.
class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's files.
        dir = fs::temp_directory_path() / ("z3d-render-cli-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The report goes to `out`, or to `report` when one is given.
    int run(std::vector<std::string> args, std::ostream* report = nullptr) {
        // Both streams are emptied first, so out and err hold the text of the latest run only. A
        // test that needs an earlier report has to parse it before calling run again.
        out.str("");
        err.str("");
        return run_in_process(std::move(args), report ? *report : out, err);
    }

    static std::string bytes_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir;
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(Cli, DemoRendersTheSameBytesEveryTime) {
    const std::string provider = Z3D_MODULE_PATH;
    ASSERT_EQ(run({"-o", (dir / "a.wav").string(), "--decode", (dir / "a4.wav").string(), "--decode-mode", "passive",
                   "--plot", (dir / "a.svg").string(), "--report", "json", "--provider", provider}),
              EXIT_DONE)
        << err.str();
    const nlohmann::json report = nlohmann::json::parse(out.str());
    EXPECT_EQ(report["windows"].size(), 15u);
    EXPECT_EQ(report["sources"].size(), 4u);
    EXPECT_EQ(report["clipped_samples"], 0);
    // The second run leaves out the decode, the plot and the JSON report, so equal stereo files
    // also show that those outputs do not disturb the render.
    ASSERT_EQ(run({"-o", (dir / "b.wav").string(), "--provider", provider}), EXIT_DONE) << err.str();

    const std::string a = bytes_of(dir / "a.wav");
    // 15 seconds of 44100 frames at 4 bytes each is 2646000 bytes of samples; the file's header
    // takes it above that.
    EXPECT_GT(a.size(), 15u * 44100u * 4u);
    EXPECT_EQ(a, bytes_of(dir / "b.wav"));

    // The decode: L, R, (L + R) / 2, (L - R) / 2 of the same frames.
    SF_INFO stereo_info{}, decode_info{};
    SNDFILE* stereo = sf_open((dir / "a.wav").c_str(), SFM_READ, &stereo_info);
    SNDFILE* decode = sf_open((dir / "a4.wav").c_str(), SFM_READ, &decode_info);
    ASSERT_TRUE(stereo && decode);
    EXPECT_EQ(decode_info.channels, 4);
    EXPECT_EQ(decode_info.frames, stereo_info.frames);
    std::vector<short> lr(2 * 44100), lrcs(4 * 44100);
    // The comparison covers one second, starting 5 s into both files. sf_seek and sf_readf_short
    // count in frames, so the same numbers serve two channels and four.
    sf_seek(stereo, 5 * 44100, SEEK_SET);
    sf_seek(decode, 5 * 44100, SEEK_SET);
    ASSERT_EQ(sf_readf_short(stereo, lr.data(), 44100), 44100);
    ASSERT_EQ(sf_readf_short(decode, lrcs.data(), 44100), 44100);
    sf_close(stereo);
    sf_close(decode);
    for (size_t i = 0; i < 44100; ++i) {
        ASSERT_EQ(lrcs[4 * i], lr[2 * i]);
        ASSERT_EQ(lrcs[4 * i + 1], lr[2 * i + 1]);
        // The samples are promoted to int, so the sum cannot overflow, and the division truncates
        // toward zero: 3 and -6 give -3 / 2 = -1. The passive decode has to round in the same way
        // to match.
        ASSERT_EQ(lrcs[4 * i + 2], (lr[2 * i] + lr[2 * i + 1]) / 2);
        ASSERT_EQ(lrcs[4 * i + 3], (lr[2 * i] - lr[2 * i + 1]) / 2);
    }
    const std::string svg = bytes_of(dir / "a.svg");
    // rfind with a position of 0 can match only at the very start, so this asks that the file
    // begins with the tag.
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    for (const char* name : {"circler", "flyby", "leaver", "loop-rear", "time (s)"}) {
        EXPECT_NE(svg.find(name), std::string::npos) << name;
    }
}

// The band-limited law's sixteen-lane loops (AVX-512) render the fused
// eight-lane ones' bytes (SOFTHOST_SIMD=avx2) through the whole renderer:
// the stereo file and its decode, for the demo (a fly-by's Doppler, steps
// up and down) and the ring scene of eight sources (every front and rear
// in one pass).
TEST_F(Cli, SixteenLanesRenderTheBandLimitedBytesOfTheFusedEight) {
    if (!softhost::detail::processor_has_avx512())
        GTEST_SKIP() << "no AVX-512 here (this processor or this build) to compare its sixteen-lane loops with the fused eight";
    const std::string provider = Z3D_MODULE_PATH;
    {
        // The stream is a temporary that is flushed and closed at the end of the statement, so the
        // scene is complete on disk before a run reads it.
        std::ofstream(dir / "ring.json") << ring::scene_json(8);
    }
    for (const bool ring_scene : {false, true}) {
        SCOPED_TRACE(ring_scene ? "the ring scene" : "the demo");
        for (const char* path : {"avx2", "avx512"}) {
            std::vector<std::string> args = {"-o",         (dir / (std::string(path) + ".wav")).string(),
                                              "--decode",   (dir / (std::string(path) + "-decode.wav")).string(),
                                              "--resampler", "sinc",
                                              "--provider", provider};
            // The scene's path goes in front as the positional argument. Without one the command
            // renders its demo.
            if (ring_scene) args.insert(args.begin(), (dir / "ring.json").string());
            ::setenv("SOFTHOST_SIMD", path, 1);
            // The status is kept so that the variable is unset before the assertion, which returns
            // from the test when it fails and would otherwise leave the setting in place for later
            // tests.
            const int status = run(args);
            ::unsetenv("SOFTHOST_SIMD");
            ASSERT_EQ(status, EXIT_DONE) << err.str();
        }
        for (const char* file : {".wav", "-decode.wav"}) {
            const std::string eight = bytes_of(dir / ("avx2" + std::string(file)));
            const std::string sixteen = bytes_of(dir / ("avx512" + std::string(file)));
            // A file that could not be read comes back as an empty string, and two empty strings
            // are equal, so the size is checked before the contents.
            EXPECT_GT(eight.size(), 15u * 44100u * 4u) << file;
            EXPECT_TRUE(eight == sixteen) << file;
        }
    }
}

TEST_F(Cli, ExitCodesTellBadInputFromUsage) {
    const std::string wav = (dir / "x.wav").string();
    {
        std::ofstream(dir / "bad.json") << R"({"sources": [{"sound": {"type": "tone"}, "volume": -1}]})";
    }
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message; // part of what goes to stderr
    };
    ASSERT_EQ(run({"--help"}), EXIT_DONE);
    EXPECT_NE(out.str().find("Examples:"), std::string::npos);
    // Each case pairs the arguments with the exit code and a piece of the message. Malformed or
    // conflicting options count as usage errors; options that are well formed but name a file or
    // directory that is missing or unfit count as bad input.
    const std::vector<Case> cases = {
        {{}, EXIT_USAGE, "-o OUT.wav is required"},
        {{"-o", wav, "--report", "xml"}, EXIT_USAGE, "--report"},
        {{"-o", wav, "--rate", "100"}, EXIT_USAGE, "--rate"},
        {{"-o", wav, "--resampler", "cubic"}, EXIT_USAGE, "--resampler"},
        {{"-o", wav, "--dither", "rpdf"}, EXIT_USAGE, "--dither"},
        {{"-o", wav, "--seconds", "nan"}, EXIT_USAGE, "--seconds: Value nan is not a finite number"},
        {{"-o", wav, "--plot", wav}, EXIT_USAGE, "named for two outputs"},
        {{(dir / "bad.json").string(), "-o", wav}, EXIT_BAD_INPUT, "bad.json: /sources/0/volume: -1 is out of range"},
        {{(dir / "none.json").string(), "-o", wav}, EXIT_BAD_INPUT, "none.json: no such file"},
        {{(dir / "bad.json").string(), "-o", (dir / "bad.json").string()}, EXIT_BAD_INPUT, "bad.json"},
        {{"-o", wav, "--provider", (dir / "nothing.so").string()}, EXIT_BAD_INPUT, "nothing.so: no such file"},
        {{"-o", wav, "--decode", (dir / "none" / "x4.wav").string()}, EXIT_BAD_INPUT, "none does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.back());
        EXPECT_EQ(run(c.args), c.code);
        EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    }
    // All the cases above that name this output must fail before leaving a file there.
    EXPECT_FALSE(fs::exists(wav));
}

// Power of x at hz (Goertzel), for one window.
double power_at(const std::vector<short>& interleaved, size_t channel, double hz, double rate) {
    const double w = 2 * std::acos(-1.0) * hz / rate;
    double s1 = 0, s2 = 0;
    // Steps over interleaved stereo from the chosen channel, 0 for left and 1 for right.
    for (size_t i = channel; i < interleaved.size(); i += 2) {
        const double s0 = interleaved[i] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The result is not divided by the length, so only ratios between windows of the same size
    // mean anything.
    return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

// --resampler picks the host's law: a 9 kHz tone of a 22050 Hz sound images
// at 13050 Hz under linear interpolation, and not under the band-limited
// default.
TEST_F(Cli, ResamplerChoosesTheHostsLaw) {
    {
        std::ofstream(dir / "tone.json") << R"({"duration": 1, "sources": [{"sound": {"type": "tone", "frequency": 9000,
            "duration": 1, "rate": 22050, "fade": 0}, "loop_count": 0, "position": [0, 0, 5]}]})";
    }
    // Renders the tone with the given options added and returns the level of the image relative to
    // the tone itself, in dB. The image sits at 22050 - 9000 = 13050 Hz.
    auto image_db = [&](const std::vector<std::string>& law) {
        std::vector<std::string> args = {(dir / "tone.json").string(), "-o", (dir / "tone.wav").string(), "--provider",
                                         Z3D_MODULE_PATH};
        args.insert(args.end(), law.begin(), law.end());
        EXPECT_EQ(run(args), EXIT_DONE) << err.str();
        SF_INFO info{};
        SNDFILE* f = sf_open((dir / "tone.wav").c_str(), SFM_READ, &info);
        EXPECT_TRUE(f);
        if (!f) return 0.0;
        // Half a second at 44100 Hz holds whole cycles of both frequencies, 4500 of the tone and
        // 6525 of the image, so the strong tone does not spill into the image's reading. Starting
        // at frame 11025 keeps the window clear of both ends of the render.
        std::vector<short> frames(2 * 22050);
        sf_seek(f, 11025, SEEK_SET);
        EXPECT_EQ(sf_readf_short(f, frames.data(), 22050), 22050);
        sf_close(f);
        return 10 * std::log10(power_at(frames, 0, 13050, 44100) / power_at(frames, 0, 9000, 44100));
    };
    // Linear interpolation to twice the rate leaves this image only about 5 dB below the tone, far
    // above the limit. The run without options must reach -70 dB, which also checks that the
    // band-limited law is the default.
    EXPECT_GT(image_db({"--resampler", "linear"}), -20.0);
    EXPECT_LT(image_db({}), -70.0);
}

// The stereo file's samples and its peak.
std::vector<short> samples_of(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    EXPECT_TRUE(f) << p;
    // The function returns a value, so the fatal ASSERT macros cannot be used in it. The failure
    // is recorded above, and the empty result keeps the read from using a null handle.
    if (!f) return {};
    std::vector<short> v(static_cast<size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_short(f, v.data(), info.frames), info.frames);
    sf_close(f);
    return v;
}

// The peak is an int because -32768 has no positive counterpart in 16 bits. It counts as 32768,
// one more than the largest positive sample, and an empty vector gives 0.
int peak_of(const std::vector<short>& v) {
    int peak = 0;
    for (short x : v) peak = std::max(peak, std::abs(static_cast<int>(x)));
    return peak;
}

// A render that peaks just under full scale comes out byte for byte as
// with --no-limiter (the renderer takes back the limiter's look-ahead);
// a louder one is limited to full scale where --no-limiter clips.
TEST_F(Cli, TheLimiterLeavesAMixInsideFullScaleAsItIs) {
    // Writes the scene with the given amplitude, renders it and returns the parsed report. At 441
    // Hz and 44100 Hz a period is exactly 100 samples, so the peaks recur at the same places in
    // each period.
    auto render = [&](double amplitude, const char* name, bool limiter) {
        {
            std::ofstream(dir / "tone.json") << R"({"duration": 1, "sources": [{"sound": {"type": "tone", "frequency": 441,
                "duration": 1, "rate": 44100, "fade": 0, "amplitude": )" << amplitude << R"(}, "loop_count": 0,
                "position": [0, 0, 1]}]})";
        }
        std::vector<std::string> args = {(dir / "tone.json").string(), "-o", (dir / name).string(), "--report", "json",
                                         "--provider", Z3D_MODULE_PATH};
        if (!limiter) args.push_back("--no-limiter");
        EXPECT_EQ(run(args), EXIT_DONE) << err.str();
        return nlohmann::json::parse(out.str());
    };
    const nlohmann::json limited = render(0.597, "on.wav", true);
    render(0.597, "off.wav", false);
    const std::vector<short> on = samples_of(dir / "on.wav");
    EXPECT_GE(peak_of(on), static_cast<int>(0.99 * 32768)) << "the case peaks near full scale";
    // Together with the check above this puts the peak between 32440 and 32766. It is loud enough
    // to test the limiter's threshold, yet short of the value where clipping would show.
    EXPECT_LT(peak_of(on), 32767);
    EXPECT_EQ(bytes_of(dir / "on.wav"), bytes_of(dir / "off.wav"));
    EXPECT_EQ(limited["limited_frames"], 0);

    // 0.9 is about 1.5 times the amplitude that nearly filled the range, so this mix is some 3.5
    // dB too loud. The limiter must report frames it turned down and no clipped samples, while the
    // run without it must clip.
    const nlohmann::json loud = render(0.9, "loud.wav", true);
    const nlohmann::json clipped = render(0.9, "clipped.wav", false);
    EXPECT_GT(loud["limited_frames"], 0);
    EXPECT_EQ(loud["clipped_samples"], 0);
    EXPECT_GT(clipped["clipped_samples"], 0);
    EXPECT_LE(peak_of(samples_of(dir / "loud.wav")), 32767);
}

// --dither: TPDF by default, the same bytes every run; none rounds plainly.
TEST_F(Cli, DitherIsTheSameEveryRunAndNoneTurnsItOff) {
    {
        // An amplitude of 0.001 is only about 33 steps of a 16-bit sample before the gains, so the
        // way the samples are rounded shows clearly in the file.
        std::ofstream(dir / "quiet.json") << R"({"duration": 0.5, "sources": [{"sound": {"type": "tone", "frequency": 1000,
            "duration": 0.5, "rate": 44100, "fade": 0, "amplitude": 0.001}, "loop_count": 0, "position": [0, 0, 1]}]})";
    }
    auto render = [&](const char* name, std::vector<std::string> more) {
        std::vector<std::string> args = {(dir / "quiet.json").string(), "-o", (dir / name).string(), "--provider",
                                         Z3D_MODULE_PATH};
        args.insert(args.end(), more.begin(), more.end());
        EXPECT_EQ(run(args), EXIT_DONE) << err.str();
        return bytes_of(dir / name);
    };
    const std::string dithered = render("a.wav", {});
    // Naming tpdf must give the bytes of the run without the option, which checks the default and
    // the repeatability at once.
    EXPECT_EQ(dithered, render("b.wav", {"--dither", "tpdf"}));
    const std::string plain = render("c.wav", {"--dither", "none"});
    // Equal sizes with different contents show that the option changes the samples and not the
    // length of the file.
    EXPECT_EQ(plain.size(), dithered.size());
    EXPECT_NE(plain, dithered);
    EXPECT_EQ(plain, render("d.wav", {"--dither", "none"}));
}

TEST_F(Cli, OutputThatCannotBeWrittenIsAFailure) {
    std::ostream unwritable(nullptr); // every write fails
    const std::string wav = (dir / "x.wav").string();
    // The first case writes a scene to standard output, and the second writes its report there
    // after rendering 0.1 s. Both must notice the failed stream instead of ending as if done.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--demo-scene"},
          std::vector<std::string>{"--seconds", "0.1", "-o", wav, "--provider", Z3D_MODULE_PATH}}) {
        SCOPED_TRACE(args.back());
        EXPECT_EQ(run(args, &unwritable), EXIT_BAD_INPUT);
        EXPECT_NE(err.str().find("could not be written to standard output"), std::string::npos) << err.str();
    }
    // The second case has already written its audio when the report fails, and the file stays in
    // place although the exit code tells of a failure.
    EXPECT_TRUE(fs::exists(wav));
}

} // namespace
