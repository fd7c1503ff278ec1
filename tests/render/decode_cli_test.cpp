// z3d-render's listening outputs from the command line: the decode and the
// headphone render as files, the steering in the report and the plot, and
// what happens when the head's SOFA file cannot be read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "cli.h"
#include "cli_in_process.h"
#include "hrtf.h"

namespace fs = std::filesystem;
using namespace render;

namespace {

// Gives each test a directory of its own, named after the process, with the scene in it. Removing
// it afterwards matters for the tests that check that no file was written.
class DecodeCli : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("z3d-decode-cli-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        scene = (dir / "scene.json").string();
        // A noise that goes round from ahead to behind, on the hard law.
        std::ofstream(scene) << R"({"duration": 3.0, "rate": 44100, "preferences": {"Rear advance samples": 0},
          "sources": [{"name": "noise", "sound": {"type": "noise", "seed": 2, "duration": 3.0, "rate": 22050},
                       "distances": {"min": 10},
                       "path": [{"time": 0, "position": [0, 0, 30]}, {"time": 0.9, "position": [0, 0, 30]},
                                {"time": 1.0, "position": [30, 0, 0]}, {"time": 1.1, "position": [0, 0, -30]}, {"time": 3, "position": [0, 0, -30]}]}]})";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the command line with the scene and the module's path put before `args`, and returns
    // the exit status. Both streams are emptied first, so they hold the text of the last run
    // alone.
    int run(std::vector<std::string> args) {
        out.str("");
        err.str("");
        args.insert(args.begin(), {scene, "--provider", Z3D_MODULE_PATH});
        return run_in_process(std::move(args), out, err);
    }
    std::string path(const char* name) const { return (dir / name).string(); }
    // A file that cannot be opened reads as an empty string, so two missing files would compare
    // equal; callers check the size as well.
    static std::string bytes_of(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir;
    std::string scene;
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(DecodeCli, BothOutputsAreTheSameBytesEveryTimeAndTheReportShowsTheSteering) {
    if (!fs::exists(default_hrtf_path())) GTEST_SKIP() << default_hrtf_path() << " is missing";
    // Two complete runs that differ in their file names. The report parsed further down is that of
    // the second, since each run empties the streams.
    for (const char* name : {"a", "b"}) {
        const std::string n = name;
        ASSERT_EQ(run({"-o", path((n + ".wav").c_str()), "--decode", path((n + "4.wav").c_str()), "--headphones",
                       path((n + "-ears.wav").c_str()), "--plot", path((n + ".svg").c_str()), "--report", "json"}),
                  EXIT_DONE)
            << err.str();
    }
    EXPECT_EQ(err.str(), "");
    for (const char* file : {"4.wav", "-ears.wav"}) {
        SCOPED_TRACE(file);
        const std::string a = bytes_of(path((std::string("a") + file).c_str()));
        // The floor is 352,800 bytes, as much as two seconds of 16-bit stereo at 44100 Hz, so
        // equal but empty or cut files cannot pass.
        EXPECT_GT(a.size(), 44100u * 2u * 2u * 2u);
        EXPECT_EQ(a, bytes_of(path((std::string("b") + file).c_str())));
    }
    SF_INFO info{};
    SNDFILE* ears = sf_open(path("a-ears.wav").c_str(), SFM_READ, &info);
    ASSERT_TRUE(ears);
    EXPECT_EQ(info.channels, 2);
    // Exactly the scene's three seconds, 132,300 frames: the head's filters add no tail to the
    // file.
    EXPECT_EQ(info.frames, 3 * 44100);
    sf_close(ears);

    // Ahead the active decode steers to the front, behind to the back.
    const nlohmann::json report = nlohmann::json::parse(out.str());
    EXPECT_EQ(report["decode_mode"], "active");
    ASSERT_EQ(report["windows"].size(), 3u);
    // The windows are a second long. The first has the source ahead until 0.9 s and the third has
    // it behind throughout; the one between takes in part of the move and is not judged.
    const nlohmann::json& first = report["windows"][0]["active"];
    const nlohmann::json& second = report["windows"][2]["active"];
    EXPECT_GT(first["front"].get<double>(), -40.0);
    // The opposite side may have no level at all or lie at least 30 dB lower. Null has to be
    // tested first, because get<double>() throws on it.
    EXPECT_TRUE(first["back"].is_null() || first["back"].get<double>() < first["front"].get<double>() - 30.0);
    EXPECT_GT(second["back"].get<double>(), -40.0);
    EXPECT_TRUE(second["front"].is_null() || second["front"].get<double>() < second["back"].get<double>() - 30.0);
    EXPECT_NE(bytes_of(path("a.svg")).find("Active decode: where it steered"), std::string::npos);

    // The text report carries the same columns; a passive decode has none.
    ASSERT_EQ(run({"-o", path("c.wav")}), EXIT_DONE) << err.str();
    EXPECT_NE(out.str().find("front   back   left  right"), std::string::npos) << out.str();
    ASSERT_EQ(run({"-o", path("c.wav"), "--decode-mode", "passive"}), EXIT_DONE) << err.str();
    EXPECT_EQ(out.str().find("front   back   left  right"), std::string::npos) << out.str();
}

TEST_F(DecodeCli, FiveOneDecodeHasSixChannelsWithTheirMask) {
    ASSERT_EQ(run({"-o", path("a.wav"), "--decode", path("a6.wav"), "--decode-layout", "5.1"}), EXIT_DONE) << err.str();
    SF_INFO info{};
    SNDFILE* f = sf_open(path("a6.wav").c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    EXPECT_EQ(info.channels, 6);
    int map[6] = {};
    // Succeeds only if the file carries a channel map, so six channels without a mask would fail
    // here. The buffer has to match the channel count, one int for each.
    ASSERT_EQ(sf_command(f, SFC_GET_CHANNEL_MAP_INFO, map, sizeof(map)), SF_TRUE);
    sf_close(f);
    const int expected[6] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                             SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(map[i], expected[i]) << i;
}

// Checks that a bad head file is found before any output exists: the message names the option and
// the path, standard output stays empty and none of the four files appears.
TEST_F(DecodeCli, ASofaFileThatCannotBeReadStopsBeforeTheRenderAndWritesNothing) {
    { std::ofstream(dir / "text.sofa") << "not a SOFA file\n"; }
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--hrtf", path("none.sofa")}, EXIT_BAD_INPUT, "--hrtf: " + path("none.sofa") + ": no such file"},
        {{"--hrtf", path("text.sofa")}, EXIT_BAD_INPUT, "--hrtf: " + path("text.sofa") + ": not a SOFA file"},
        {{"--hrtf", dir.string()}, EXIT_BAD_INPUT, "--hrtf: " + dir.string() + ": not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        // Asks for every kind of output file, so that one written too early would be noticed
        // whichever it was.
        std::vector<std::string> args = {"-o", path("x.wav"), "--decode", path("x4.wav"), "--headphones",
                                         path("x-ears.wav"), "--plot", path("x.svg")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(run(args), c.code);
        EXPECT_NE(err.str().find("z3d-render: " + c.message), std::string::npos) << err.str();
        EXPECT_EQ(out.str(), "");
        for (const char* name : {"x.wav", "x4.wav", "x-ears.wav", "x.svg"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    // --hrtf without --headphones is a mistake of usage.
    EXPECT_EQ(run({"-o", path("x.wav"), "--hrtf", path("text.sofa")}), EXIT_USAGE);
    EXPECT_NE(err.str().find("--hrtf is for --headphones"), std::string::npos) << err.str();
    EXPECT_EQ(run({"-o", path("x.wav"), "--decode-mode", "loud"}), EXIT_USAGE);
    // Covers both usage mistakes above, as both runs name x.wav as their output.
    EXPECT_FALSE(fs::exists(dir / "x.wav"));
}

} // namespace
