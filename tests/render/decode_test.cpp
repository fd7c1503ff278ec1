// The matrix decoder on real renders through the module: how far it keeps
// front from back and left from right, against FFmpeg's upmixer on the same
// files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <sndfile.h>

#include "decode_chain.h"
#include "listening.h"
#include "audio_writer.h"

namespace fs = std::filesystem;
using namespace render;
using listening::level_db;

namespace {

// Renders short noise scenes, decodes the stereo and compares channel levels in dB over a fixed
// stretch of frames. Our decoder and FFmpeg's are both reduced to the same four levels, so their
// margins can be set against each other directly. Other tests ask for exact equality when the same
// audio arrives in blocks of different sizes, and check the rounding to 16 bits and the split of
// the surround into two rear channels. Each test makes its own renders; they share just the
// helpers and the constants.
constexpr int RATE = 44100;
// The noise plays from 0 to 0.9 s; the envelopes have settled after 0.2.
constexpr size_t FROM = RATE / 4;
// In frames the stretch is 11025 to 28665, or 0.25 to 0.65 s. The multiplication has to come
// first: 65 / 100 alone is 0 in whole numbers.
constexpr size_t TO = RATE * 65 / 100;

// Channel levels (dB) of a decode.
struct Decoded {
    double left, right, centre, surround;
    // Positive means the front is louder. With centre at -20 dB and surround at -60 dB the margin
    // is 40; the same levels swapped give -40.
    double front_back() const { return centre - surround; }
    double left_right() const { return left - right; }
};

// Channels are interleaved by four in the order left, right, centre, surround, and the result is
// filled in that same order.
Decoded ours(const listening::Heard& r, DecodeMode mode) {
    const std::vector<float> d = listening::decode(r, mode);
    return {level_db(d, 4, 0, FROM, TO), level_db(d, 4, 1, FROM, TO), level_db(d, 4, 2, FROM, TO),
            level_db(d, 4, 3, FROM, TO)};
}

// The signs serve as factors: a margin times its sign is positive when the sound leans to the
// expected side, so one comparison covers both directions. A zero switches the check off.
struct Position {
    const char* name;
    double x, z;   // x to the right, z ahead
    int front_back; // +1 front, -1 back, 0 no side to tell
    int left_right; // +1 left, -1 right, 0 none
};

// Both limits are written as positive numbers whatever the side. For a source behind, a margin of
// -45 dB times -1 gives 45, which passes a limit of 40. A limit whose sign in the position is 0 is
// not looked at.
struct SeparationCase {
    Position where;
    int rear_advance;
    double min_distance;
    double front_back; // dB at least, toward the right side
    double left_right;
};

class Separation : public ::testing::TestWithParam<SeparationCase> {};

TEST_P(Separation, ActiveDecodePutsTheSoundOnItsSide) {
    const SeparationCase& c = GetParam();
    const listening::Heard r =
        listening::render_scene(listening::noise_at(c.where.x, c.where.z, c.rear_advance, c.min_distance));
    const Decoded active = ours(r, DecodeMode::active);
    const Decoded passive = ours(r, DecodeMode::passive);
    std::printf("%s, rear advance %d: C - S active %+.1f passive %+.1f, L - R active %+.1f passive %+.1f dB\n",
                c.where.name, c.rear_advance, active.front_back(), passive.front_back(), active.left_right(),
                passive.left_right());
    if (c.where.front_back != 0) {
        EXPECT_GE(c.where.front_back * active.front_back(), c.front_back);
        // Steering only ever adds to what the encoding gives.
        EXPECT_GE(c.where.front_back * active.front_back(), c.where.front_back * passive.front_back() - 0.5);
    }
    if (c.where.left_right != 0) {
        EXPECT_GE(c.where.left_right * active.left_right(), c.left_right);
    }
    // The sound keeps its level in the channel it belongs to.
    const double own = c.where.left_right > 0   ? active.left - passive.left
                       : c.where.left_right < 0 ? active.right - passive.right
                       : c.where.front_back > 0 ? active.centre - passive.centre
                                                : active.surround - passive.surround;
    EXPECT_NEAR(own, 0.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Decode, Separation,
    ::testing::Values(
        // The hard law: front or rear stream only.
        SeparationCase{{"ahead", 0, 30, 1, 0}, 0, 10.0, 40.0, 0.0},
        SeparationCase{{"behind", 0, -30, -1, 0}, 0, 10.0, 40.0, 0.0},
        SeparationCase{{"right", 30, 0, 0, -1}, 0, 10.0, 0.0, 25.0},
        SeparationCase{{"left", -30, 0, 0, 1}, 0, 10.0, 0.0, 25.0},
        // The crossfade along the facing, at twice the minimum distance.
        SeparationCase{{"ahead", 0, 20, 1, 0}, 32, 10.0, 6.0, 0.0},
        SeparationCase{{"behind", 0, -20, -1, 0}, 32, 10.0, 6.0, 0.0}),
    [](const auto& info) {
        // GoogleTest wants these names unique and made of letters, digits and underscores. "ahead"
        // and "behind" occur twice each, so the rear advance is added: ahead_rear_advance_0 and
        // ahead_rear_advance_32. A new case with the same name and advance would clash.
        return std::string(info.param.where.name) + "_rear_advance_" + std::to_string(info.param.rear_advance);
    });

TEST(Decode, BlocksOfAnySizeGiveTheSameDecode) {
    // Ahead and to the left at once, so the sound lies on neither axis. The comparisons below are
    // exact, without tolerance: the decoder has to carry its state across block borders, even when
    // a block is a single frame.
    const listening::Heard r = listening::render_scene(listening::noise_at(-20, 20, 32));
    for (DecodeLayout layout : {DecodeLayout::lcrs, DecodeLayout::five_one}) {
        const std::vector<float> whole = listening::decode(r, DecodeMode::active, layout, r.frames());
        EXPECT_EQ(whole, listening::decode(r, DecodeMode::active, layout, 1));
        EXPECT_EQ(whole, listening::decode(r, DecodeMode::active, layout, 333));
    }
}

TEST(Decode, TheChainGivesAsManyFramesAsItTakesLinedUpWithThem) {
    const listening::Heard r = listening::render_scene(listening::noise_at(-20, 20, 0));
    const std::vector<float> whole = listening::decode(r, DecodeMode::active);
    // Shorter than the decoder's lag, a little longer, and the whole render.
    for (size_t frames : {size_t{100}, size_t{1500}, r.frames()}) {
        SCOPED_TRACE(frames);
        std::vector<int16_t> got;
        DecodeChain chain(r.rate, DecodeMode::active, DecodeLayout::lcrs, nullptr);
        chain.on_decode([&got](const int16_t* d, size_t n) { got.insert(got.end(), d, d + 4 * n); });
        for (size_t at = 0; at < frames; at += 512) chain.add(r.stereo.data() + 2 * at, std::min<size_t>(512, frames - at));
        chain.finish();
        ASSERT_EQ(got.size(), 4 * frames);
        if (frames != r.frames()) continue;
        // Frame n out is frame n's decode: the same as the decoder's own,
        // lag taken out, to the rounding of 16 bits.
        int16_t pcm[4];
        size_t differ = 0;
        for (size_t i = 0; i < frames; ++i) {
            to_pcm16(&whole[4 * i], 4, pcm);
            for (size_t k = 0; k < 4; ++k) differ += pcm[k] != got[4 * i + k];
        }
        EXPECT_EQ(differ, 0u);
    }
}

TEST(Decode, SteeringWindowsAreTheSameInBlocksOfAnySizeAndKeptPerSizeAskedFor) {
    const listening::Heard r = listening::render_scene(listening::noise_at(-20, -20, 32));
    auto same = [](const std::vector<Steering>& a, const std::vector<Steering>& b) {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].start, b[i].start);
            EXPECT_EQ(a[i].end, b[i].end);
            EXPECT_EQ(a[i].front, b[i].front);
            EXPECT_EQ(a[i].back, b[i].back);
            EXPECT_EQ(a[i].left, b[i].left);
            EXPECT_EQ(a[i].right, b[i].right);
        }
    };
    for (DecodeLayout layout : {DecodeLayout::lcrs, DecodeLayout::five_one}) {
        SCOPED_TRACE(layout_name(layout));
        const std::vector<float> d = listening::decode(r, DecodeMode::active, layout);
        const size_t channels = static_cast<size_t>(layout_channels(layout));
        auto metered = [&](double window, size_t block) {
            SteeringMeter meter(r.rate, window, layout);
            for (size_t at = 0; at < r.frames(); at += block) {
                meter.add(d.data() + channels * at, std::min(block, r.frames() - at));
            }
            return meter.windows();
        };
        // The chain measures the steering on the decoder's spectra, with the
        // decode written or not; fed whole, it is the reference.
        auto chained = [&](size_t block, bool with_decode) {
            DecodeChain chain(r.rate, DecodeMode::active, layout, nullptr, {0.1, 0.25, 0.1});
            if (with_decode) chain.on_decode([](const int16_t*, size_t) {});
            for (size_t at = 0; at < r.frames(); at += block) {
                chain.add(r.stereo.data() + 2 * at, std::min(block, r.frames() - at));
            }
            chain.finish(); // the decoder's lag: its last frames come out here
            return std::array<std::vector<Steering>, 4>{chain.steering(0), chain.steering(1), chain.steering(2),
                                                        chain.steering(3)};
        };
        const auto whole = chained(r.frames(), false);
        const std::vector<Steering>& tenths = whole[0];
        const std::vector<Steering>& quarters = whole[1];
        ASSERT_EQ(tenths.size(), 10u);
        ASSERT_EQ(quarters.size(), 4u);
        // The noise stops at 0.9 s: the last tenth is quieter.
        EXPECT_LT(tenths[9].back, tenths[5].back - 3.0);
        // The spectra's powers are the decode's: within a tenth of a dB of
        // the decode's own levels over each window where it sounds (in 5.1
        // from the second on: the all-pass chains that split the surround
        // hold its first milliseconds back).
        const std::vector<Steering> decoded = metered(0.1, r.frames());
        ASSERT_EQ(decoded.size(), tenths.size());
        for (size_t i = layout == DecodeLayout::lcrs ? 0 : 1; i < 9; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(decoded[i].start, tenths[i].start);
            EXPECT_EQ(decoded[i].end, tenths[i].end);
            EXPECT_NEAR(tenths[i].front, decoded[i].front, 0.1);
            EXPECT_NEAR(tenths[i].back, decoded[i].back, 0.1);
            EXPECT_NEAR(tenths[i].left, decoded[i].left, 0.1);
            EXPECT_NEAR(tenths[i].right, decoded[i].right, 0.1);
        }
        for (size_t block : {1u, 441u, 1000u}) {
            SCOPED_TRACE(block);
            same(metered(0.1, block), decoded);
            for (bool with_decode : {false, true}) {
                SCOPED_TRACE(with_decode ? "decode written" : "steering only");
                // The report's windows asked for twice around the plot's.
                const auto got = chained(block, with_decode);
                same(got[0], tenths);
                same(got[1], quarters);
                same(got[2], tenths);
                EXPECT_TRUE(got[3].empty());
            }
        }
    }
}

TEST(Decode, TheReportsSecondsMeasuredOnEveryOtherSpectrumAgreeWithEverySpectrum) {
    // A noise and a tone that move from ahead to behind and across, so that
    // every channel's share changes from second to second.
    const listening::Heard r = listening::render_scene(R"({"duration": 4.0, "rate": 44100,
      "sources": [{"sound": {"type": "noise", "seed": 5, "duration": 4.0, "rate": 22050}, "distances": {"min": 10},
                   "path": [{"time": 0, "position": [0, 0, 30]}, {"time": 4, "position": [0, 0, -30]}]},
                  {"sound": {"type": "tone", "frequency": 660, "duration": 4.0, "amplitude": 0.3},
                   "path": [{"time": 0, "position": [-30, 0, 0]}, {"time": 4, "position": [30, 0, 5]}]}]})");
    for (DecodeLayout layout : {DecodeLayout::lcrs, DecodeLayout::five_one}) {
        SCOPED_TRACE(layout_name(layout));
        auto seconds = [&](std::vector<double> windows) {
            DecodeChain chain(r.rate, DecodeMode::active, layout, nullptr, windows);
            for (size_t at = 0; at < r.frames(); at += 4096) {
                chain.add(r.stereo.data() + 2 * at, std::min<size_t>(4096, r.frames() - at));
            }
            chain.finish();
            return chain.steering(0);
        };
        // The report's seconds alone are measured sparsely; beside the
        // plot's short windows, on every spectrum.
        const std::vector<Steering> sparse = seconds({1.0});
        const std::vector<Steering> every = seconds({1.0, 0.05});
        ASSERT_EQ(sparse.size(), 4u);
        ASSERT_EQ(every.size(), sparse.size());
        // Half the spectra of a second read its levels to about 0.15 dB on
        // sources that move this fast; one in four read up to 0.36 dB off.
        constexpr double kSparseError = 0.2;
        for (size_t i = 0; i < sparse.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(sparse[i].front, every[i].front, kSparseError);
            EXPECT_NEAR(sparse[i].back, every[i].back, kSparseError);
            EXPECT_NEAR(sparse[i].left, every[i].left, kSparseError);
            EXPECT_NEAR(sparse[i].right, every[i].right, kSparseError);
        }
        std::printf("%s, per second, C S L R dB, sparse - every spectrum:", layout_name(layout));
        for (const Steering& s : sparse) std::printf(" |%6.1f %6.1f %6.1f %6.1f", s.front, s.back, s.left, s.right);
        std::printf("\n");
        for (size_t i = 0; i < sparse.size(); ++i) {
            std::printf("  second %zu: %+.3f %+.3f %+.3f %+.3f\n", i, sparse[i].front - every[i].front,
                        sparse[i].back - every[i].back, sparse[i].left - every[i].left, sparse[i].right - every[i].right);
        }
    }
}

TEST(Decode, TheReportsTableFromStretchesOfPowersIsTheTableFromEveryFrame) {
    // Moving sources, so that the powers change from hop to hop: the
    // report's table, its powers handed on once per stretch that shares
    // them, against the same powers summed frame by frame.
    const listening::Heard r = listening::render_scene(R"({"duration": 3.0, "rate": 44100,
      "sources": [{"sound": {"type": "noise", "seed": 9, "duration": 3.0, "rate": 22050}, "distances": {"min": 10},
                   "path": [{"time": 0, "position": [-20, 0, 30]}, {"time": 3, "position": [20, 0, -30]}]},
                  {"sound": {"type": "tone", "frequency": 440, "duration": 3.0, "amplitude": 0.3},
                   "path": [{"time": 0, "position": [30, 0, -5]}, {"time": 3, "position": [-30, 0, 10]}]}]})");
    for (DecodeLayout layout : {DecodeLayout::lcrs, DecodeLayout::five_one}) {
        SCOPED_TRACE(layout_name(layout));
        // Frame by frame: the decoder's powers per frame, its lag dropped.
        MatrixDecoder decoder(r.rate, DecodeMode::active, layout);
        decoder.measure_sparsely();
        SteeringMeter meter(r.rate, 1.0, layout);
        std::vector<float> powers(4 * r.frames() + 4 * decoder.latency());
        std::vector<int16_t> input = r.stereo;
        input.resize(input.size() + 2 * decoder.latency(), 0);
        decoder.process(input.data(), input.size() / 2, nullptr, powers.data());
        meter.add_powers(powers.data() + 4 * decoder.latency(), r.frames());
        const std::vector<Steering> every_frame = meter.windows();
        ASSERT_EQ(every_frame.size(), 3u);
        for (size_t block : {1u, 441u, 4096u}) {
            SCOPED_TRACE(block);
            DecodeChain chain(r.rate, DecodeMode::active, layout, nullptr, {1.0});
            for (size_t at = 0; at < r.frames(); at += block) {
                chain.add(r.stereo.data() + 2 * at, std::min(block, r.frames() - at));
            }
            chain.finish();
            const std::vector<Steering> table = chain.steering(0);
            ASSERT_EQ(table.size(), every_frame.size());
            for (size_t i = 0; i < table.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(table[i].start, every_frame[i].start);
                EXPECT_EQ(table[i].end, every_frame[i].end);
                // Far inside what the report prints (hundredths of a dB).
                EXPECT_NEAR(table[i].front, every_frame[i].front, 1e-6);
                EXPECT_NEAR(table[i].back, every_frame[i].back, 1e-6);
                EXPECT_NEAR(table[i].left, every_frame[i].left, 1e-6);
                EXPECT_NEAR(table[i].right, every_frame[i].right, 1e-6);
                EXPECT_GT(table[i].front, -60.0); // sound throughout
            }
        }
    }
}

TEST(Decode, SixteenBitSamplesRoundHalvesToEvenOrCutTowardZeroAndClampTheRest) {
    struct Case {
        float in;
        int16_t nearest, toward_zero;
        bool clamped;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Ties go to the even neighbour: 0.5 gives 0, 1.5 and 2.5 both give 2. 0.49999997 would become
    // 1 if rounding were done by adding 0.5 in float, since that sum is 1.0. -32768.4 is not
    // counted as clamped, because its rounded value is in range. NaN becomes 0 and does count.
    const Case cases[] = {
        {0.5f, 0, 0, false},          {1.5f, 2, 1, false},          {2.5f, 2, 2, false},
        {-0.5f, 0, 0, false},         {-1.5f, -2, -1, false},       {-2.5f, -2, -2, false},
        {0.49999997f, 0, 0, false},   {-7.75f, -8, -7, false},      {1234.5f, 1234, 1234, false},
        {32766.5f, 32766, 32766, false}, {-32768.4f, -32768, -32768, false},
        {1.0e30f, 32767, 32767, true}, {-1.0e30f, -32768, -32768, true}, {nan, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        for (bool toward_zero : {false, true}) {
            // Starts at 1 so that an expected 0 has to be written by the call and cannot be left
            // over.
            int16_t out = 1;
            EXPECT_EQ(to_pcm16(&c.in, 1, &out, toward_zero), c.clamped ? 1u : 0u);
            EXPECT_EQ(out, toward_zero ? c.toward_zero : c.nearest);
        }
    }
    // 32767.5 rounds to 32768, beyond the range; -32768.5 to -32768, inside it.
    const float edges[] = {32767.5f, -32768.5f, 8388609.0f};
    int16_t out[3] = {};
    // The count covers the first and the third sample. The rounding argument is left out here, and
    // the results match rounding to nearest.
    EXPECT_EQ(to_pcm16(edges, 3, out), 2u);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], -32768);
    EXPECT_EQ(out[2], 32767);
}

TEST(Decode, FiveOneSplitsTheSurroundIntoADecorrelatedPair) {
    const listening::Heard r = listening::render_scene(listening::noise_at(0, -30, 0));
    const std::vector<float> quad = listening::decode(r, DecodeMode::active);
    const std::vector<float> six = listening::decode(r, DecodeMode::active, DecodeLayout::five_one);
    const double s = level_db(quad, 4, 3, FROM, TO);
    // Each rear channel carries half the surround's power; LFE is silent.
    EXPECT_NEAR(level_db(six, 6, 4, FROM, TO), s - 3.0, 0.3);
    EXPECT_NEAR(level_db(six, 6, 5, FROM, TO), s - 3.0, 0.3);
    // -150 is the level given for silence, so the comparison can be exact.
    EXPECT_EQ(level_db(six, 6, 3, FROM, TO), -150.0);
    double lr = 0.0, ll = 0.0, rr = 0.0;
    for (size_t i = FROM; i < TO; ++i) {
        lr += double(six[6 * i + 4]) * six[6 * i + 5];
        ll += double(six[6 * i + 4]) * six[6 * i + 4];
        rr += double(six[6 * i + 5]) * six[6 * i + 5];
    }
    // This is the correlation of the two rear channels: 1 for identical signals, near 0 for
    // unrelated ones. The absolute value makes an inverted copy count as 1 too. If a rear channel
    // were silent the quotient would be NaN and the check would fail.
    EXPECT_LT(std::fabs(lr) / std::sqrt(ll * rr), 0.3);
}

// FFmpeg's upmixer on the same stereo: its 4.0 layout is FL, FR, FC, BC.
std::optional<Decoded> ffmpeg_decode(const listening::Heard& r, const fs::path& dir) {
    const fs::path in = dir / "in.wav";
    const fs::path out = dir / "out.wav";
    {
        render::AudioWriter wav(in.string(), {}, 2, r.rate, r.stereo.size() / 2);
        wav.write(r.stereo.data(), r.stereo.size() / 2);
        wav.commit();
    }
    const std::string command = "ffmpeg -nostdin -v error -y -i '" + in.string() +
                                "' -af surround=chl_out=4.0 -c:a pcm_f32le '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    SF_INFO info{};
    SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
    if (!f || info.channels != 4) {
        if (f) sf_close(f);
        return std::nullopt;
    }
    std::vector<float> d(static_cast<size_t>(info.frames) * 4);
    sf_readf_float(f, d.data(), info.frames);
    sf_close(f);
    return Decoded{level_db(d, 4, 0, FROM, TO, 1.0), level_db(d, 4, 1, FROM, TO, 1.0), level_db(d, 4, 2, FROM, TO, 1.0),
                   level_db(d, 4, 3, FROM, TO, 1.0)};
}

TEST(Decode, MarginsAreAtLeastFfmpegsWithTheHardLaw) {
    // Asked before the directory is made, so a skip leaves nothing behind.
    if (std::system("ffmpeg -hide_banner -h filter=surround >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg with its surround filter is not installed: nothing to compare against";
    }
    const fs::path dir = fs::temp_directory_path() / ("z3d-ffmpeg-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // 21.21 is 30 divided by the square root of 2, so the diagonal source is about as far away as
    // the others and differs in direction alone.
    const Position table[] = {{"ahead", 0, 30, 1, 0},
                              {"ahead-left", -21.21, 21.21, 1, 1},
                              {"left", -30, 0, 0, 1},
                              {"behind", 0, -30, -1, 0},
                              {"right", 30, 0, 0, -1}};
    std::printf("C - S (+ front) and L - R (+ left) in dB: ours active, ours passive, FFmpeg's surround (4.0);\n"
                "- where both channels are silent\n");
    // A margin as printed: "-" when both of its channels are below the floor.
    auto cell = [](double a, double b) {
        char text[16];
        if (a <= -150.0 && b <= -150.0) return std::string("       -");
        std::snprintf(text, sizeof(text), "%8.1f", a - b);
        return std::string(text);
    };
    for (int advance : {0, 32}) {
        std::printf("rear advance %d\n%-11s %8s %8s %8s   %8s %8s %8s\n", advance, "source", "C-S act", "C-S pas",
                    "C-S ff", "L-R act", "L-R pas", "L-R ff");
        for (const Position& p : table) {
            SCOPED_TRACE(std::string(p.name) + " rear advance " + std::to_string(advance));
            const listening::Heard r = listening::render_scene(listening::noise_at(p.x, p.z, advance));
            const Decoded active = ours(r, DecodeMode::active);
            const Decoded passive = ours(r, DecodeMode::passive);
            const std::optional<Decoded> ff = ffmpeg_decode(r, dir);
            // Ends the test when FFmpeg gave nothing, because the lines below read through ff.
            ASSERT_TRUE(ff) << "ffmpeg failed on the render";
            const int fb = p.front_back != 0 ? p.front_back : 1;
            const int lr = p.left_right != 0 ? p.left_right : 1;
            std::printf("%-11s %s %s %s   %s %s %s\n", p.name, cell(active.centre, active.surround).c_str(),
                        cell(passive.centre, passive.surround).c_str(), cell(ff->centre, ff->surround).c_str(),
                        cell(active.left, active.right).c_str(), cell(passive.left, passive.right).c_str(),
                        cell(ff->left, ff->right).c_str());
            if (advance != 0) continue; // the crossfade law is printed, not judged
            if (p.front_back != 0) {
                // For the source behind, fb is -1: margins of -50 dB for ours and -20 dB for
                // FFmpeg compare as 50 against 20 and pass.
                EXPECT_GE(fb * active.front_back(), fb * ff->front_back());
            }
            if (p.left_right != 0) {
                EXPECT_GE(lr * active.left_right(), lr * ff->left_right());
            }
        }
    }
    std::fflush(stdout);
    fs::remove_all(dir);
}

} // namespace
