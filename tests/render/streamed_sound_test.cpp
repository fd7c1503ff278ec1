// Long synthesized sounds made as they play: any stretch of a sound is the
// same bytes as the sound made whole, and a render that makes its sounds as
// they play is the same audio, sample for sample, as one holding them whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "analysis.h"
#include "player.h"
#include "scene.h"
#include "streamed_sound.h"
#include "synthesis.h"

using namespace render;

namespace {

SoundRecipe recipe(SoundRecipe::Kind kind, int32_t width, double fade) {
    SoundRecipe r;
    r.kind = kind;
    r.width = width;
    r.fade = fade;
    r.duration = 3.0;
    r.rate = 11025;
    r.seed = 7;
    return r;
}

} // namespace

TEST(StreamedSound, AnyStretchIsTheWholeSoundsBytes) {
    using K = SoundRecipe::Kind;
    for (const SoundRecipe& r : {recipe(K::noise, 16, 0.2), recipe(K::noise, 8, 0.0), recipe(K::tone, 16, 0.2),
                                 recipe(K::chirp, 8, 0.5)}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(r.kind)) + "/" + std::to_string(r.width));
        const Pcm whole = synthesize(r);
        const size_t frames = whole.frames();
        const size_t width = static_cast<size_t>(whole.bytes_per_sample());
        // Starts at the beginning, inside the fades, on odd frames, at large
        // powers of two (the noise's jumps) and at the very end.
        for (size_t first : {size_t{0}, size_t{1}, size_t{777}, size_t{4096}, size_t{16383}, size_t{16384},
                             frames / 2, frames - 1000, frames - 1}) {
            const size_t count = std::min<size_t>(1000, frames - first);
            std::vector<uint8_t> part(count * width, 0xAA);
            synthesize_frames(r, frames, first, count, part.data());
            ASSERT_TRUE(std::equal(part.begin(), part.end(), whole.bytes().begin() + static_cast<long>(first * width)))
                << "from frame " << first;
        }
        // Made chunk by chunk in any order, then given back and made again.
        StreamedSound streamed(r, frames);
        ASSERT_EQ(streamed.size(), whole.bytes().size());
        const int64_t size = static_cast<int64_t>(streamed.size());
        streamed.need(size / 2, size, 1);
        streamed.need(0, size / 2, 2);
        streamed.forget(3, 0);
        EXPECT_FALSE(streamed.resident(0, 1));
        streamed.need(0, size, 4);
        EXPECT_TRUE(std::equal(whole.bytes().begin(), whole.bytes().end(), streamed.data()));
    }
}

namespace {

// Four long sounds, all at work: a noise that loops (endless) back over
// most of its length, so its window moves away from the loop start and
// comes back; a tone the scene restarts at an offset, seeks within and
// loops far from where it plays; an 8-bit noise that stops, resumes and
// flies past fast enough to more than double its rate; and a chirp that
// plays to its end and is started again.
std::string long_scene() {
    return R"({"duration": 30, "rate": 22050, "sources": [
      {"name": "loop", "sound": {"type": "noise", "seed": 5, "duration": 60, "rate": 22050},
       "loop_count": 0, "loop_block": {"start": 3.0, "end": 25.0}, "position": [-10, 0, 10]},
      {"name": "seek", "sound": {"type": "tone", "frequency": 330, "duration": 60, "rate": 22050},
       "offset": 5.0, "position": [10, 0, 10],
       "events": [{"time": 4.0, "offset": 50.0}, {"time": 9.0, "action": "start"},
                  {"time": 15.0, "offset": 1.0}, {"time": 21.0, "loop_block": {"start": 40.0, "end": 42.0},
                   "loop_count": 3}, {"time": 22.0, "offset": 41.0}]},
      {"name": "flyby", "sound": {"type": "noise", "seed": 9, "duration": 60, "rate": 16000, "width": 8},
       "stop": 6.0, "resume": 8.0, "distances": {"max": 5000},
       "path": [{"time": 0, "position": [-3000, 0, 5]}, {"time": 30, "position": [3000, 0, 5]}]},
      {"name": "chirp", "sound": {"type": "chirp", "from": 100, "to": 3000, "duration": 8, "rate": 44100},
       "position": [0, 0, -10], "events": [{"time": 12.0, "action": "start"}]}
    ]})";
}

struct Heard {
    std::vector<int16_t> stereo;
    size_t most_resident = 0; // bytes of the looping noise held at once
};

Heard render_long(size_t held_whole_up_to) {
    Scene scene = parse_scene(long_scene(), "long.json", ".");
    load_sounds(scene, held_whole_up_to);
    PlayOptions options;
    options.provider = Z3D_MODULE_PATH;
    Heard h;
    const StreamedSound* loop = scene.sources[0].pcm.streamed.get();
    options.audio.push_back([&](const int16_t* d, size_t n) {
        h.stereo.insert(h.stereo.end(), d, d + 2 * n);
        if (loop) h.most_resident = std::max(h.most_resident, loop->resident_bytes());
    });
    play_scene(scene, options);
    return h;
}

} // namespace

TEST(StreamedSound, RenderIsTheSameAsWithTheSoundsHeldWhole) {
    const Heard whole = render_long(std::numeric_limits<size_t>::max());
    const Heard streamed = render_long(0);
    ASSERT_EQ(streamed.stereo.size(), whole.stereo.size());
    // Not silence on both sides: every second is heard.
    for (size_t s = 0; s < 30; ++s) {
        EXPECT_GT(measure(whole.stereo, s * 22050, 22050).centre, -40.0) << "second " << s;
    }
    size_t first_difference = whole.stereo.size();
    for (size_t i = 0; i < whole.stereo.size(); ++i) {
        if (whole.stereo[i] != streamed.stereo[i]) {
            first_difference = i;
            break;
        }
    }
    EXPECT_EQ(first_difference, whole.stereo.size())
        << "first differs at " << static_cast<double>(first_difference / 2) / 22050 << " s";
    // The window at the offset and the one at the loop start were held, not
    // the whole 60 s noise (2.6 MB).
    EXPECT_GT(streamed.most_resident, 0u);
    EXPECT_LT(streamed.most_resident, size_t{60 * 22050 * 2} / 2);
}

namespace {

// A sound card that plays in real time: it asks for a block each time the
// last one has played.
class PacedCard : public LiveDevice {
public:
    explicit PacedCard(int32_t rate) : rate_(rate) {}
    void queue(const int16_t* d, size_t frames) override { stereo.insert(stereo.end(), d, d + 2 * frames); }
    void play(const Produce& produce, const Idle&) override {
        const auto start = std::chrono::steady_clock::now();
        while (produce()) {
            const double played = static_cast<double>(stereo.size() / 2) / rate_;
            std::this_thread::sleep_until(start + std::chrono::duration<double>(played));
        }
    }
    std::vector<int16_t> stereo;

private:
    int32_t rate_;
};

} // namespace

TEST(StreamedSound, LivePlaybackMakesTheSoundAheadOfTheTimer) {
    // On the real clock the module's timer reads on its own thread while
    // the player moves the window: a seek, a restart and a loop all play
    // sound, never a stretch that was not made yet.
    Scene scene = parse_scene(R"({"duration": 1.5, "rate": 22050, "sources": [
      {"sound": {"type": "tone", "frequency": 440, "duration": 60, "rate": 22050, "fade": 0},
       "start": 0, "loop_count": 0, "loop_block": {"start": 30.0, "end": 30.25}, "position": [0, 0, 5],
       "events": [{"time": 0.5, "offset": 29.9}, {"time": 1.0, "action": "start"}, {"time": 1.0, "offset": 45.0}]}
    ]})", "live.json", ".");
    load_sounds(scene, 0);
    ASSERT_TRUE(scene.sources[0].pcm.streamed);
    PlayOptions options;
    options.provider = Z3D_MODULE_PATH;
    PacedCard card(22050);
    options.live = &card;
    play_scene(scene, options);
    ASSERT_EQ(card.stereo.size(), size_t{2 * 33075});
    // Each stretch after its event settles carries the tone at its level.
    for (double from : {0.2, 0.7, 1.2}) {
        EXPECT_GT(measure(card.stereo, static_cast<size_t>(from * 22050), 22050 / 5).centre, -20.0) << from << " s";
    }
}
