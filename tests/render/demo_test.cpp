// The built-in demo reads clearly: every second in which one source plays
// alone tells where it is, in the report's passive decode and to an active
// decoder (FFmpeg's surround upmix).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "cli.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Renders the built-in demo once for the whole suite, through the command line called in process,
// and holds its judgement against where the report says each source is. The WAV's path and the
// parsed JSON report live in static members that both tests read. Each test walks the report's
// windows, lets alone() keep those with one audible source, and turns that source's azimuth into
// an expected region and side. One test compares these with the report's own levels, the other
// with the channel energies of an FFmpeg upmix of the same WAV.
enum class Where { ahead, side, behind };
// Centre covers straight ahead and straight behind alike, so a caller needs Where as well to tell
// the two apart.
enum class Side { left, centre, right };

// The one source sounding in a report window: playing and within its
// maximum distance. Null when none or several do.
const json* alone(const json& window) {
    // The result points into the report itself, so it stays good only while the report is neither
    // changed nor destroyed. A second audible source ends the search at once with null.
    const json* found = nullptr;
    for (const json& s : window["sources"]) {
        if (s["status"] != "playing" || s["beyond_max_distance"].get<bool>()) continue;
        if (found) return nullptr;
        found = &s;
    }
    return found;
}

Where where_of(double azimuth) {
    // Both limits belong to the outer regions: 45 is ahead and 135 is behind, while -120 is at a
    // side. The sign plays no part here; side_of reads it.
    if (std::fabs(azimuth) <= 45.0) return Where::ahead;
    if (std::fabs(azimuth) >= 135.0) return Where::behind;
    return Where::side;
}

// Within 20 degrees of the front-back axis a source has no side to read.
Side side_of(double azimuth) {
    const double a = std::fabs(azimuth);
    // Exactly 20 and 160 still have a side. The regions overlap with Where: an azimuth of 30 is
    // both ahead and right, and -150 is both behind and left.
    if (a < 20.0 || a > 160.0) return Side::centre;
    return azimuth < 0.0 ? Side::left : Side::right;
}

// A level: null is digital silence.
double number(const json& v) { return v.is_null() ? -INFINITY : v.get<double>(); }

// A window's C/S: null when C or S is silent, which the levels tell.
double centre_over_surround(const json& w) {
    // With S silent and C sounding the difference becomes plus infinity, and the other way round
    // minus infinity, so both still compare correctly with a limit in dB. Two silent levels give
    // NaN, which fails any such comparison, so a silent window cannot pass as ahead or behind.
    if (!w["C/S"].is_null()) return w["C/S"].get<double>();
    const double c = number(w["levels"]["C"]), s = number(w["levels"]["S"]);
    return std::isinf(c) && std::isinf(s) ? NAN : c - s;
}

class Demo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes running at the same time out of each other's folder.
        dir_ = fs::temp_directory_path() / ("z3d-render-demo-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        wav_ = (dir_ / "demo.wav").string();
        const char* argv[] = {"z3d-render", "-o", wav_.c_str(), "--report", "json", "--provider", Z3D_MODULE_PATH};
        std::ostringstream out, err;
        const int code = render::run_cli(static_cast<int>(std::size(argv)), argv, out, err);
        // A failure here returns before the report is parsed. The report then stays null and has
        // no "windows", which is what the first assertion of each test looks for.
        ASSERT_EQ(code, render::EXIT_DONE) << err.str();
        report_ = json::parse(out.str());
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static fs::path dir_;
    static std::string wav_;
    static json report_;
};

fs::path Demo::dir_;
std::string Demo::wav_;
json Demo::report_;

TEST_F(Demo, PassiveDecodeReadsEverySourceAloneWhereItIs) {
    ASSERT_TRUE(report_.contains("windows")) << "the demo did not render";
    // Collects the regions met. Without the count after the loop, a demo in which no source ever
    // played alone would pass with nothing checked.
    std::set<Where> seen;
    for (const json& w : report_["windows"]) {
        const json* s = alone(w);
        if (!s) continue;
        const double azimuth = (*s)["azimuth"];
        const double cs = centre_over_surround(w);
        // Levels are in dB, so the difference is a ratio: above 0 the left channel is the stronger
        // one.
        const double left_over_right = number(w["levels"]["L"]) - number(w["levels"]["R"]);
        SCOPED_TRACE(w["start"].dump() + " s: " + (*s)["name"].get<std::string>() + " at " + std::to_string(azimuth));
        seen.insert(where_of(azimuth));
        switch (where_of(azimuth)) {
        case Where::ahead: EXPECT_GE(cs, 10.0); break;
        case Where::behind: EXPECT_LE(cs, -10.0); break;
        // Only azimuths between 45 and 135 reach this case, all of them outside side_of's centre
        // zones, so one of the two checks below applies.
        case Where::side:
            // Both streams sound; the front one's pan tells the side.
            if (side_of(azimuth) == Side::left) { EXPECT_GT(left_over_right, 1.0); }
            if (side_of(azimuth) == Side::right) { EXPECT_LT(left_over_right, -1.0); }
            break;
        }
    }
    EXPECT_EQ(seen.size(), 3u) << "the demo no longer has a source alone ahead, at a side and behind";
}

TEST_F(Demo, ActiveDecoderPutsEachSecondOnTheSourcesSide) {
    ASSERT_TRUE(report_.contains("windows")) << "the demo did not render";
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg is not installed: the active decode of the demo is not checked";
    }
    const std::string upmix = (dir_ / "upmix.wav").string();
    // FFmpeg must not wait for terminal input, and 16-bit output lets the samples be read back as
    // shorts without conversion.
    const std::string command = "ffmpeg -nostdin -loglevel error -y -i '" + wav_ +
                                "' -af surround=chl_out=5.1 -c:a pcm_s16le '" + upmix + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    SF_INFO info{};
    SNDFILE* file = sf_open(upmix.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // The order of the channels is read from the file instead of assumed; map[c] names the
    // position of channel c in each interleaved frame.
    std::vector<int> map(static_cast<size_t>(info.channels));
    ASSERT_EQ(sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))),
              SF_TRUE);
    std::vector<short> frames(static_cast<size_t>(info.frames * info.channels));
    ASSERT_EQ(sf_readf_short(file, frames.data(), info.frames), info.frames);
    sf_close(file);

    const std::map<int, std::string> names = {{SF_CHANNEL_MAP_LEFT, "FL"},        {SF_CHANNEL_MAP_RIGHT, "FR"},
                                              {SF_CHANNEL_MAP_CENTER, "FC"},      {SF_CHANNEL_MAP_REAR_LEFT, "BL"},
                                              {SF_CHANNEL_MAP_REAR_RIGHT, "BR"}};
    size_t judged = 0;
    for (const json& w : report_["windows"]) {
        const json* s = alone(w);
        if (!s) continue;
        const double azimuth = (*s)["azimuth"];
        // Window times are seconds and become frame numbers at the upmix's own rate: 1.5 s at
        // 44100 Hz is frame 66150. The end is held to the file's length, so that a last window
        // reaching past it reads nothing beyond the buffer.
        const auto first = static_cast<size_t>(w["start"].get<double>() * info.samplerate);
        const auto last = std::min(static_cast<size_t>(w["end"].get<double>() * info.samplerate),
                                   static_cast<size_t>(info.frames));
        std::map<std::string, double> level; // dB, by channel
        for (size_t c = 0; c < map.size(); ++c) {
            const auto name = names.find(map[c]);
            if (name == names.end()) continue; // the low-frequency channel has no direction
            // The small start keeps the logarithm finite: a channel of zeros comes out at -90 dB.
            // The sum is not divided by the number of frames, as all channels of a window cover
            // the same ones and only their differences count.
            double sum = 1e-9;
            for (size_t i = first; i < last; ++i) sum += double(frames[i * map.size() + c]) * frames[i * map.size() + c];
            level[name->second] = 10.0 * std::log10(sum);
        }
        const std::string loudest =
            std::max_element(level.begin(), level.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
        SCOPED_TRACE(w["start"].dump() + " s: " + (*s)["name"].get<std::string>() + " at " + std::to_string(azimuth) +
                     ", loudest " + loudest);
        const Where where = where_of(azimuth);
        if (where == Where::ahead) { EXPECT_EQ(loudest[0], 'F'); }
        if (where == Where::behind) { EXPECT_EQ(loudest[0], 'B'); }
        switch (side_of(azimuth)) {
        case Side::left: EXPECT_TRUE(loudest == "FL" || loudest == "BL"); break;
        case Side::right: EXPECT_TRUE(loudest == "FR" || loudest == "BR"); break;
        case Side::centre:
            // Straight ahead is the centre channel; straight behind is not
            // pulled to either side.
            if (where == Where::ahead) { EXPECT_EQ(loudest, "FC"); }
            // The loudest channel is already known to be a rear one; this adds that the two rear
            // channels lie within 3 dB of each other.
            if (where == Where::behind) { EXPECT_NEAR(level["BL"], level["BR"], 3.0); }
            break;
        }
        ++judged;
    }
    // Fails when no window had a source alone, since the loop would then have checked nothing.
    EXPECT_GT(judged, 0u);
}

} // namespace
