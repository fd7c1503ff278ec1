// Live playback as the card sees it: fixed blocks pulled by the card, the
// render itself from its first frame, an event heard in the block it falls
// in, the same bytes at any pace of the card, and a stop seen at the next
// block.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "live_block.h"
#include "player.h"
#include "scene.h"

namespace render {
namespace {

// A card that plays at the clock: it pulls the next block when the last
// has played, and keeps what it is given and in what pieces.
class ClockedCard : public LiveDevice {
public:
    ClockedCard(int32_t rate, size_t block) : rate_(rate), block_(block) {}
    size_t block_frames() const override { return block_; }
    void queue(const int16_t* d, size_t frames) override {
        stereo.insert(stereo.end(), d, d + 2 * frames);
        pieces.push_back(frames);
    }
    void play(const Produce& produce, const Idle& idle) override {
        const auto start = std::chrono::steady_clock::now();
        while (produce()) {
            if (idle) idle(stereo.size() / 2);
            const double played = static_cast<double>(stereo.size() / 2) / rate_;
            std::this_thread::sleep_until(start + std::chrono::duration<double>(played));
        }
    }
    std::vector<int16_t> stereo;
    std::vector<size_t> pieces;

private:
    int32_t rate_;
    size_t block_;
};

// RMS of both channels over `frames` frames from `from`.
double rms(const std::vector<int16_t>& stereo, size_t from, size_t frames) {
    double sum = 0;
    for (size_t i = 2 * from; i < 2 * (from + frames) && i < stereo.size(); ++i) sum += double(stereo[i]) * stereo[i];
    return std::sqrt(sum / static_cast<double>(2 * frames));
}

TEST(LivePlay, TheCardGetsTheRenderItselfInFixedBlocksWhateverTheEvents) {
    // Events at times that fall inside blocks, which offline would split.
    Scene scene = parse_scene(R"({"duration": 0.6, "rate": 22050, "sources": [
      {"sound": {"type": "tone", "frequency": 440, "duration": 1}, "loop_count": 0, "position": [0, 0, 5],
       "events": [{"time": 0.013, "volume": 100}, {"time": 0.101, "volume": 120}, {"time": 0.2507, "position": [3, 0, 5]},
                  {"time": 0.3333, "volume": 90}]}
    ]})", "live.json", ".");
    load_sounds(scene);
    PlayOptions options;
    options.provider = Z3D_MODULE_PATH;
    ClockedCard card(22050, 512);
    options.live = &card;
    std::vector<int16_t> rendered;
    options.audio.push_back([&](const int16_t* d, size_t n) { rendered.insert(rendered.end(), d, d + 2 * n); });
    play_scene(scene, options);
    ASSERT_EQ(card.stereo.size(), size_t{2 * 13230});
    // Nothing before, between or instead: the card's stream is the render.
    EXPECT_EQ(card.stereo, rendered);
    for (size_t i = 0; i + 1 < card.pieces.size(); ++i) EXPECT_EQ(card.pieces[i], 512u) << "block " << i;
    EXPECT_EQ(card.pieces.back(), 13230u % 512u);
    EXPECT_GT(rms(card.stereo, 11025, 4096), 100.0) << "the tone plays";
}

TEST(LivePlay, AnEventIsHeardNoLaterThanTheModulesNextTickAfterItsTime) {
    constexpr int32_t rate = 44100;
    constexpr size_t block = 1024;
    Scene scene = parse_scene(R"({"duration": 1.0, "rate": 44100, "sources": [
      {"sound": {"type": "tone", "frequency": 500, "duration": 2}, "loop_count": 0, "position": [0, 0, 5], "volume": 4,
       "events": [{"time": 0.5, "volume": 127}]}
    ]})", "step.json", ".");
    load_sounds(scene);
    PlayOptions options;
    options.provider = Z3D_MODULE_PATH;
    ClockedCard card(rate, block);
    options.live = &card;
    play_scene(scene, options);
    // Where the level first passes halfway (in dB) from before the step to after.
    const double before = rms(card.stereo, rate / 4, rate / 5);
    const double after = rms(card.stereo, rate * 3 / 4, rate / 5);
    ASSERT_GT(after, 8 * before) << "the step is audible";
    const double middle = std::sqrt(before * after);
    size_t heard = 0;
    for (size_t at = rate / 4; at < size_t{rate}; at += 64) {
        if (rms(card.stereo, at, 64) > middle) {
            heard = at;
            break;
        }
    }
    const size_t due = rate / 2;
    // Made before the block it falls in, so never more than a block early;
    // late by no more than the module's own update period (its timer, at
    // most 1/30 s), the 10 ms ramp and a window.
    EXPECT_GE(heard + block + 64, due) << "heard at " << heard;
    EXPECT_LE(heard, due + rate / 30 + rate / 100 + 2 * 64) << "heard at " << heard;
}

// A card with no clock: it pulls block after block at once.
class UnclockedCard : public LiveDevice {
public:
    explicit UnclockedCard(size_t block) : block_(block) {}
    size_t block_frames() const override { return block_; }
    void queue(const int16_t* d, size_t frames) override { stereo.insert(stereo.end(), d, d + 2 * frames); }
    std::vector<int16_t> stereo;

private:
    size_t block_;
};

TEST(LivePlay, TheModulesTimersKeepTheCardsFramesSoThePaceChangesNothing) {
    // A looping sound the module streams for seconds, moved and changed
    // between the module's ticks: heard the same whether the card plays at
    // the clock or takes every block at once.
    Scene scene = parse_scene(R"({"duration": 1.5, "rate": 44100, "sources": [
      {"sound": {"type": "noise", "duration": 0.3}, "loop_count": 0, "position": [2, 0, 5],
       "events": [{"time": 0.21, "volume": 90}, {"time": 0.52, "position": [-4, 0, -3]}, {"time": 0.9, "playback_rate": 30000}]},
      {"sound": {"type": "tone", "frequency": 300, "duration": 0.7}, "loop_count": 0,
       "path": [{"time": 0, "position": [-3, 0, 2]}, {"time": 1.5, "position": [3, 0, -2]}]}
    ]})", "pace.json", ".");
    load_sounds(scene);
    PlayOptions options;
    options.provider = Z3D_MODULE_PATH;
    ClockedCard clocked(44100, 1024);
    options.live = &clocked;
    const Rendered played = play_scene(scene, options);
    UnclockedCard unclocked(1024);
    options.live = &unclocked;
    play_scene(scene, options);
    ASSERT_EQ(clocked.stereo.size(), size_t{2 * 66150});
    EXPECT_EQ(clocked.stereo, unclocked.stereo);
    EXPECT_EQ(played.underruns, 0u) << "the module's stream never ran dry";
    EXPECT_GT(rms(clocked.stereo, 44100, 22050), 300.0) << "the sounds play to the end";
}

TEST(LivePlay, AStopIsSeenOnTheCardsThreadWithNoProgressWanted) {
    // The stop comes while the card pulls, with no progress asked for: the
    // play ends at the next block, not at the scene's end.
    Scene scene = parse_scene(R"({"duration": 5, "rate": 22050, "sources": [
      {"sound": {"type": "tone", "frequency": 440, "duration": 1}, "loop_count": 0, "position": [0, 0, 5]}
    ]})", "stop.json", ".");
    load_sounds(scene);
    std::atomic<int> stop{0};
    struct StoppingCard : UnclockedCard {
        using UnclockedCard::UnclockedCard;
        void queue(const int16_t* d, size_t frames) override {
            UnclockedCard::queue(d, frames);
            if (stereo.size() >= 2 * 5 * 512) flag->store(15);
        }
        std::atomic<int>* flag = nullptr;
    } card(512);
    card.flag = &stop;
    PlayOptions options;
    options.provider = Z3D_MODULE_PATH;
    options.live = &card;
    options.stop = &stop;
    try {
        play_scene(scene, options);
        FAIL() << "the play was not stopped";
    } catch (const RenderInterrupted& e) {
        EXPECT_EQ(e.signal(), 15);
    }
    EXPECT_EQ(card.stereo.size(), size_t{2 * 5 * 512}) << "nothing rendered after the stop";
}

TEST(LivePlay, TheLatencyChoosesTheNearestBlock) {
    const struct {
        double ms;
        int32_t rate;
        size_t block;
    } cases[] = {{20, 44100, 1024}, {20, 48000, 1024}, {10, 44100, 512}, {5, 44100, 256},
                 {100, 44100, 1024}, {20, 8000, 256}, {12, 44100, 512}, {8, 44100, 256}};
    for (const auto& c : cases) EXPECT_EQ(live_block_frames(c.ms, c.rate), c.block) << c.ms << " ms at " << c.rate;
}

} // namespace
} // namespace render
