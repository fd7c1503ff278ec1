// The headphone render of real renders through the module: what the two
// ears get from a source on the left, ahead and behind, with the dummy head
// Debian ships.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "headphones.h"
#include "hrtf.h"
#include "listening.h"

namespace fs = std::filesystem;
using namespace render;

namespace {

// The frames the measurements look at run from 0.25 s to 0.65 s, that is 11025 up to but not
// including 28665. The noise sounds from 0 to 0.9 s, so both its start and its end lie outside.
// The product RATE * 65 is taken before the division, which keeps the integer result exact.
constexpr int RATE = 44100;
constexpr size_t FROM = RATE / 4;
constexpr size_t TO = RATE * 65 / 100;

bool have_default_head() { return fs::exists(default_hrtf_path()); }

// The ears, interleaved, for the active decode of a render fed in blocks.
std::vector<float> ears(const listening::Heard& r, const VirtualSpeakers& head, DecodeLayout layout = DecodeLayout::lcrs,
                        size_t block = 1000) {
    // The decode is made whole, in its own default block size, so `block` changes only how the
    // headphone renderer is fed. A difference between two calls that vary just `block` therefore
    // comes from the renderer.
    const std::vector<float> decoded = listening::decode(r, DecodeMode::active, layout);
    const size_t channels = static_cast<size_t>(layout_channels(layout));
    HeadphoneRenderer renderer(head, layout);
    std::vector<float> out;
    // The sink counts frames, not floats: n frames are 2 * n values. It appends, so `out` keeps
    // the order of delivery across calls.
    const HeadphoneRenderer::Sink sink = [&out](const float* s, size_t n) { out.insert(out.end(), s, s + 2 * n); };
    for (size_t i = 0; i < r.frames(); i += block) {
        // The last block is cut to the frames that remain: 44100 frames in blocks of 1000 end with
        // one of 100.
        renderer.process(decoded.data() + channels * i, std::min(block, r.frames() - i), sink);
    }
    // Output can still arrive here, as finish() takes the sink too; the frame count checked in the
    // block test holds only after this call.
    renderer.finish(sink);
    return out;
}

// Left level minus right level in dB, so positive means a louder left ear. A gain common to both
// ears cancels out. The upper edge is fixed at 16 kHz.
double ild_above(const std::vector<float>& e, double low) {
    return listening::band_db(e, 0, FROM, TO, RATE, low, 16000.0) - listening::band_db(e, 1, FROM, TO, RATE, low, 16000.0);
}

TEST(Headphones, EarsHearWhereTheSourceIs) {
    if (!have_default_head()) GTEST_SKIP() << default_hrtf_path() << " is missing (Debian's libmysofa1 ships it)";
    const VirtualSpeakers head = load_speakers(default_hrtf_path(), RATE);
    // All three sources stand 30 units away on an axis, so the scenes differ in direction and not
    // in distance.
    const std::vector<float> left = ears(listening::render_scene(listening::noise_at(-30, 0, 0)), head);
    const std::vector<float> ahead = ears(listening::render_scene(listening::noise_at(0, 30, 0)), head);
    const std::vector<float> behind = ears(listening::render_scene(listening::noise_at(0, -30, 0)), head);

    const double left_itd = listening::left_lead(left, FROM, TO, RATE);
    const double left_ild = ild_above(left, 2000.0);
    // left_lead() answers in whole samples, so at 44.1 kHz these two bounds let through leads of 9
    // to 35 samples. Its default search reaches 88 samples, well beyond the upper bound, so a lead
    // that is too long shows as such.
    EXPECT_GE(left_itd, 0.2e-3);
    EXPECT_LE(left_itd, 0.8e-3);
    EXPECT_GE(left_ild, 6.0);

    const double ahead_itd = listening::left_lead(ahead, FROM, TO, RATE);
    const double ahead_ild = ild_above(ahead, 0.0);
    // In whole samples this bar allows at most 4 samples either way, since 5 samples are already
    // 0.113 ms.
    EXPECT_LT(std::fabs(ahead_itd), 0.1e-3);
    EXPECT_LT(std::fabs(ahead_ild), 1.0);

    // The pinna: ahead and behind colour the same ear differently between 4
    // and 10 kHz, beyond any difference of overall level.
    double widest = 0.0, at = 0.0;
    // The level of the same ear over a wide band, taken off each narrow band below so that a
    // render that is merely louder or softer does not count as a difference in colour.
    const double ahead_total = listening::band_db(ahead, 0, FROM, TO, RATE, 200.0, 16000.0);
    const double behind_total = listening::band_db(behind, 0, FROM, TO, RATE, 200.0, 16000.0);
    const std::vector<double> a = listening::band_spectrum(ahead, 0, FROM, TO, RATE, 4000.0, 10000.0, 500.0);
    const std::vector<double> b = listening::band_spectrum(behind, 0, FROM, TO, RATE, 4000.0, 10000.0, 500.0);
    for (size_t k = 0; k < a.size(); ++k) {
        // If a band lies 20 dB under the total ahead and 24 dB under it behind, the two differ by
        // 4 dB here, whatever the two totals are.
        const double d = std::fabs((a[k] - ahead_total) - (b[k] - behind_total));
        if (d > widest) {
            widest = d;
            // The lower edge of the band: k = 3 gives 5500 Hz, reported as 5500-6000 Hz. Among
            // equal differences the lowest band stays.
            at = 4000.0 + 500.0 * static_cast<double>(k);
        }
    }
    EXPECT_GE(widest, 3.0);
    std::printf("left: left ear leads by %.3f ms, %.1f dB louder above 2 kHz\n"
                "ahead: interaural %.3f ms, %.2f dB\n"
                "ahead against behind, left ear: %.1f dB apart at %.0f-%.0f Hz\n",
                left_itd * 1e3, left_ild, ahead_itd * 1e3, ahead_ild, widest, at, at + 500.0);
    std::fflush(stdout);
}

TEST(Headphones, TheSameInputGivesTheSameEarsInBlocksOfAnySize) {
    if (!have_default_head()) GTEST_SKIP() << default_hrtf_path() << " is missing (Debian's libmysofa1 ships it)";
    const VirtualSpeakers head = load_speakers(default_hrtf_path(), RATE);
    const listening::Heard r = listening::render_scene(listening::noise_at(-20, -20, 32));
    for (DecodeLayout layout : {DecodeLayout::lcrs, DecodeLayout::five_one}) {
        const std::vector<float> a = ears(r, head, layout, 1000);
        // Exactly two floats per input frame, so finish() must leave neither a missing end nor an
        // extra tail.
        ASSERT_EQ(a.size(), 2 * r.frames());
        // The vectors are compared without tolerance. The first repeat uses the same block size
        // and shows that a run is repeatable; the next two go to the extremes, one frame at a time
        // and everything in a single call.
        EXPECT_EQ(a, ears(r, head, layout, 1000));
        EXPECT_EQ(a, ears(r, head, layout, 1));
        EXPECT_EQ(a, ears(r, head, layout, r.frames()));
    }
}

TEST(Headphones, ASofaFileThatCannotBeReadIsNamedWithItsProblem) {
    const fs::path dir = fs::temp_directory_path() / ("z3d-sofa-" + std::to_string(::getpid()));
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before load_speakers() opens it.
    fs::create_directories(dir);
    { std::ofstream(dir / "text.sofa") << "not a SOFA file\n"; }
    if (have_default_head()) {
        std::ifstream in(default_hrtf_path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // The first third of a real file keeps its true beginning, so reading starts on genuine
        // data and then runs out of it.
        std::ofstream(dir / "cut.sofa", std::ios::binary) << bytes.substr(0, bytes.size() / 3);
    }
    struct Case {
        fs::path path;
        const char* message;
    };
    // An empty message sets no wording: find("") succeeds on any text, so for the cut file only
    // the leading path is checked.
    const Case cases[] = {{dir / "none.sofa", "no such file"},
                          {dir, "not a file"},
                          {dir / "text.sofa", "not a SOFA file"},
                          {dir / "cut.sofa", ""}};
    for (const Case& c : cases) {
        // Just the cut file can be passed over, when there was no default head to cut. none.sofa
        // is absent on purpose and still runs, because its message is not empty.
        if (!fs::exists(c.path) && std::string(c.message).empty()) continue;
        SCOPED_TRACE(c.path.string());
        try {
            load_speakers(c.path.string(), RATE);
            ADD_FAILURE() << "read without complaint";
        } catch (const HrtfError& e) {
            const std::string what = e.what();
            // rfind with position 0 can match only at the start, so this asks whether the message
            // begins with the path and a colon.
            EXPECT_EQ(what.rfind(c.path.string() + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
    fs::remove_all(dir);
}

} // namespace
