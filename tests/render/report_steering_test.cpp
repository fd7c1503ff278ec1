// The report's steering table, measured on every other spectrum with the
// law's cheaper arithmetic and only the bins that carry sound, against the
// figures the exact law gave on the same spectra: moving sources (a noise
// front to back, tones across) and the ring of 16 noises. The table prints
// hundredths of a dB; the cheaper measure stays within a tenth of one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../bench/ring_scene.h"
#include "avx2_clone.h"
#include "band_steering.h"
#include "decode_chain.h"
#include "listening.h"

using namespace render;

namespace {

constexpr double kTolerance = 0.1; // dB, against the exact law's table

// Gives the table the report would print for a rendered scene, one row per second. The cases
// compare it with stored figures, and the lane test compares it with itself at other widths.
std::vector<Steering> report_table(const listening::Heard& r, DecodeLayout layout) {
    // As the render feeds it for the report alone: seconds, no decode.
    DecodeChain chain(r.rate, DecodeMode::active, layout, nullptr, {1.0});
    // The samples are interleaved stereo, so frame `at` begins at sample 2 * at. The last block is
    // cut to what is left: 176400 frames go as 172 blocks of 1024 and one of 272.
    for (size_t at = 0; at < r.frames(); at += 1024) chain.add(r.stereo.data() + 2 * at, std::min<size_t>(1024, r.frames() - at));
    // The chain must be told that the input has ended before its table is read.
    chain.finish();
    return chain.steering(0);
}

// A scene with the figures its table must match. `exact` needs one row for each second of the
// scene, and the order within a row is the order in which the test fills `got`.
struct Case {
    const char* name;
    std::string scene;
    DecodeLayout layout;
    // Per second: C front, S back, L left, R right (dBFS), the exact law's.
    std::vector<std::array<double, 4>> exact;
};

// The noise and the tone move along different axes, so the direction of the sound changes from
// second to second and differs between frequencies. The figures below belong to exactly this
// scene: changing a seed, level or path makes them invalid.
const std::string kFrontToBack = R"({"duration": 4.0, "rate": 44100,
  "sources": [{"sound": {"type": "noise", "seed": 5, "duration": 4.0, "rate": 22050}, "distances": {"min": 10},
               "path": [{"time": 0, "position": [0, 0, 30]}, {"time": 4, "position": [0, 0, -30]}]},
              {"sound": {"type": "tone", "frequency": 660, "duration": 4.0, "amplitude": 0.3},
               "path": [{"time": 0, "position": [-30, 0, 0]}, {"time": 4, "position": [30, 0, 5]}]}]})";
// Three seconds long, which the lane test also counts on when it expects three rows.
const std::string kAcross = R"({"duration": 3.0, "rate": 44100,
  "sources": [{"sound": {"type": "noise", "seed": 9, "duration": 3.0, "rate": 22050}, "distances": {"min": 10},
               "path": [{"time": 0, "position": [-20, 0, 30]}, {"time": 3, "position": [20, 0, -30]}]},
              {"sound": {"type": "tone", "frequency": 440, "duration": 3.0, "amplitude": 0.3},
               "path": [{"time": 0, "position": [30, 0, -5]}, {"time": 3, "position": [-30, 0, 10]}]}]})";

} // namespace

TEST(ReportSteering, TheCheaperMeasureKeepsTheTableWithinATenthOfADecibel) {
    // The rows hold one second each: 4 for the first scene, 3 for the second and 60 for the ring.
    // The stored numbers are the reference, so they must not be regenerated from the cheaper
    // measure under test.
    const std::vector<Case> cases = {
        {"front to back", kFrontToBack, DecodeLayout::lcrs, {
          {-19.449, -12.957, -11.100, -19.396}, {-16.409, -13.569, -10.063, -13.731}, {-16.552, -15.295, -9.806, -13.059},
          {-23.748, -18.122, -12.085, -18.189}}},
        {"across", kAcross, DecodeLayout::lcrs, {
          {-22.521, -12.865, -16.602, -11.719}, {-19.343, -12.806, -13.290, -10.544}, {-22.528, -15.038, -18.215, -12.645}}},
        {"ring of 16", ring::scene_json(16), DecodeLayout::lcrs, {
          {-26.722, -17.372, -17.286, -17.517}, {-26.510, -17.220, -17.212, -17.268}, {-26.291, -17.230, -17.336, -17.053},
          {-26.228, -17.241, -17.361, -17.023}, {-26.264, -17.252, -17.295, -17.176}, {-26.362, -17.205, -17.311, -17.204},
          {-26.271, -17.174, -17.250, -17.162}, {-26.214, -17.222, -17.162, -17.243}, {-26.195, -17.187, -17.062, -17.295},
          {-26.430, -17.201, -17.138, -17.325}, {-26.598, -17.178, -17.284, -17.229}, {-26.406, -17.201, -17.333, -17.087},
          {-26.274, -17.239, -17.395, -17.020}, {-26.327, -17.218, -17.419, -17.074}, {-26.377, -17.187, -17.338, -17.189},
          {-26.455, -17.157, -17.237, -17.283}, {-26.284, -17.206, -17.205, -17.226}, {-26.209, -17.224, -17.142, -17.269},
          {-26.265, -17.224, -17.084, -17.271}, {-26.485, -17.193, -17.229, -17.257}, {-26.555, -17.169, -17.379, -17.160},
          {-26.403, -17.224, -17.390, -17.093}, {-26.186, -17.224, -17.361, -17.020}, {-26.331, -17.163, -17.295, -17.168},
          {-26.489, -17.145, -17.274, -17.292}, {-26.500, -17.160, -17.273, -17.296}, {-26.267, -17.230, -17.123, -17.308},
          {-26.306, -17.233, -17.116, -17.257}, {-26.319, -17.250, -17.257, -17.187}, {-26.430, -17.217, -17.329, -17.196},
          {-26.536, -17.195, -17.479, -17.133}, {-26.425, -17.172, -17.403, -17.083}, {-26.218, -17.194, -17.235, -17.191},
          {-26.307, -17.113, -17.118, -17.290}, {-26.517, -17.129, -17.177, -17.341}, {-26.383, -17.181, -17.180, -17.293},
          {-26.388, -17.228, -17.168, -17.293}, {-26.423, -17.244, -17.200, -17.252}, {-26.360, -17.244, -17.326, -17.162},
          {-26.401, -17.241, -17.425, -17.121}, {-26.625, -17.170, -17.448, -17.231}, {-26.285, -17.171, -17.226, -17.209},
          {-26.243, -17.176, -17.155, -17.254}, {-26.434, -17.100, -17.101, -17.316}, {-26.484, -17.167, -17.167, -17.341},
          {-26.419, -17.208, -17.148, -17.315}, {-26.305, -17.241, -17.178, -17.227}, {-26.396, -17.244, -17.276, -17.223},
          {-26.433, -17.192, -17.361, -17.129}, {-26.416, -17.223, -17.429, -17.143}, {-26.380, -17.202, -17.357, -17.181},
          {-26.300, -17.164, -17.124, -17.321}, {-26.376, -17.145, -17.064, -17.351}, {-26.489, -17.148, -17.178, -17.291},
          {-26.395, -17.223, -17.161, -17.291}, {-26.328, -17.238, -17.242, -17.180}, {-26.289, -17.284, -17.279, -17.178},
          {-26.429, -17.280, -17.277, -17.284}, {-26.423, -17.204, -17.318, -17.192}, {-26.479, -17.179, -17.387, -17.205}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Steering> table = report_table(listening::render_scene(c.scene), c.layout);
        // Stops here if the lengths differ, because the loop below uses the same index in both
        // tables.
        ASSERT_EQ(table.size(), c.exact.size());
        double worst = 0.0;
        for (size_t i = 0; i < table.size(); ++i) {
            SCOPED_TRACE(i);
            // Same order as the rows of `exact`: front, back, left, right.
            const double got[4] = {table[i].front, table[i].back, table[i].left, table[i].right};
            for (size_t f = 0; f < 4; ++f) {
                EXPECT_NEAR(got[f], c.exact[i][f], kTolerance);
                worst = std::max(worst, std::abs(got[f] - c.exact[i][f]));
            }
        }
        // Printed even when the test passes, to show how much of the 0.1 dB is used up.
        std::printf("  largest difference from the exact law: %.3f dB\n", worst);
    }
}

// Runs the same input through the report's table and the full decoder at three lane limits, then
// compares the second and third results with the first.
TEST(ReportSteering, EveryWidthOfTheLoopsGivesTheSameBits) {
    // The widest loops the machine has, then eight lanes, then four: the
    // report's table and the decode itself come out bit for bit the same.
    std::printf("  this machine runs %s\n", machine_runs_sixteen_lanes() ? "16, 8 and 4 lanes"
                                          : machine_runs_eight_lanes()    ? "8 and 4 lanes (16 are the same as 8)"
                                                                          : "4 lanes only (every width is the same)");
    // The lane limit outlives this test's own objects, so a destructor puts it back. That also
    // works when an ASSERT leaves the function early; otherwise later tests in the process would
    // keep running at four lanes.
    struct Restore {
        ~Restore() { limit_lanes(16); }
    } restore;
    // Rendered once, before any limit is set, so all three widths work on identical samples.
    const listening::Heard r = listening::render_scene(kAcross);
    std::vector<std::vector<Steering>> tables;
    std::vector<std::vector<float>> decodes;
    for (size_t widest : {16, 8, 4}) {
        // The limit is set before the chain and the decoder are built, and both are new in each
        // round, so no state from a wider pass reaches a narrower one.
        limit_lanes(widest);
        tables.push_back(report_table(r, DecodeLayout::lcrs));
        MatrixDecoder decoder(r.rate, DecodeMode::active);
        // Four output channels for each stereo frame.
        std::vector<float> out(4 * r.frames());
        decoder.process(r.stereo.data(), r.frames(), out.data());
        decodes.push_back(std::move(out));
    }
    // Without this, three empty tables would agree with each other and the comparison would pass
    // without comparing anything.
    ASSERT_EQ(tables[0].size(), 3u);
    for (size_t w = 1; w < tables.size(); ++w) {
        SCOPED_TRACE(w == 1 ? "eight lanes" : "four lanes");
        ASSERT_EQ(tables[w].size(), tables[0].size());
        for (size_t i = 0; i < tables[0].size(); ++i) {
            // The four figures are copied into plain arrays so that the byte comparison covers
            // them alone and no other part of the struct.
            const double a[4] = {tables[0][i].front, tables[0][i].back, tables[0][i].left, tables[0][i].right};
            const double b[4] = {tables[w][i].front, tables[w][i].back, tables[w][i].left, tables[w][i].right};
            // Comparing bytes is stricter than ==: 0.0 and -0.0 count as different, while a NaN
            // with the same bits counts as equal.
            EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << "second " << i;
        }
        // The sizes must agree first, since memcmp reads the length of the first decode from both
        // buffers.
        ASSERT_EQ(decodes[w].size(), decodes[0].size());
        EXPECT_EQ(std::memcmp(decodes[w].data(), decodes[0].data(), sizeof(float) * decodes[0].size()), 0);
    }
}

TEST(ReportSteering, AStreamMeasuredSparselyGivesPowersButRefusesADecode) {
    // It keeps no copy of its input to decode from: asked for feeds, it
    // says so rather than give a wrong decode; its powers it still gives.
    BandSteering bands(44100);
    // Chosen before the first samples go in.
    bands.measure_sparsely();
    std::vector<int16_t> stereo(2 * 4096);
    // A repeatable signal between -10000 and 9999: i = 0 gives -10000, 1 gives -2081 and 2 gives
    // 5838. The subtraction is unsigned and wraps for small remainders; narrowing to int16_t
    // brings the negative value back.
    for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
    std::vector<float> powers(4 * 4096);
    bands.process(stereo.data(), 4096, nullptr, powers.data());
    // The last of the four powers of the last frame, so the measure must have filled the buffer to
    // its end.
    EXPECT_GT(powers.back(), 0.0f);
    std::vector<float> feeds(4 * 1024);
    // Only the feeds are asked for here, with a null pointer for the powers, so the exception
    // comes from the request for a decode.
    EXPECT_THROW(bands.process(stereo.data(), 1024, feeds.data(), nullptr), std::logic_error);
}
