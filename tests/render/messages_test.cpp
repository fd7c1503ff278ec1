// What the renderer says besides the report: --help, --version, its
// messages on standard error and the warning about a mix over full scale.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_in_process.h"
#include "scratch_folder.h"
#include "hrtf.h"
#include "provider_info.h"
#include "suggest.h"
#include "z3d_surround.h"

namespace fs = std::filesystem;

namespace {

// Runs the renderer's command line inside the test process and checks what it says on its two
// output streams. Each test passes arguments to run, which empties both captured streams first, so
// out and err hold the latest run alone and must be read or copied before the next one. The text
// is then searched whole or split by lines, mostly to check the "z3d-render: " prefix. Scenes,
// sounds and renders go into the scratch folder dir. The Suggest test needs none of this and calls
// the functions behind the "did you mean" hint directly.
class Messages : public ScratchFolder {
protected:
    Messages() : ScratchFolder("messages") {}

    // The arguments come without a program name, and the result is the exit code, which tests
    // compare with render::EXIT_DONE or render::EXIT_USAGE.
    int run(std::vector<std::string> args) {
        out.str("");
        err.str("");
        return run_in_process(std::move(args), out, err);
    }

    // A newline at the end of the text adds no empty last line, and empty text gives no lines at
    // all, so a loop over the result then checks nothing. The local out is the list being built,
    // not the captured stream of that name.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(Messages, HelpShowsDefaultsWithin100Columns) {
    ASSERT_EQ(run({"--help"}), render::EXIT_DONE);
    const std::string help = out.str();
    for (const std::string& line : lines(help)) {
        size_t columns = 0;
        // Counts characters rather than bytes: a UTF-8 continuation byte has the form 10xxxxxx,
        // which the mask turns into 0x80, and adds nothing. The two bytes C3 A9 thus count as one
        // column.
        for (const char c : line) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        EXPECT_LE(columns, 100u) << line;
    }
    for (const char* shown : {"--report text|json", "(default: text)", "(default: sinc)", "--version", "Examples:",
                              "--report-file FILE", "-q,--quiet", "-v,--verbose"}) {
        EXPECT_NE(help.find(shown), std::string::npos) << shown << "\n" << help;
    }
}

TEST_F(Messages, VersionNamesTheRendererAndTheProvider) {
    ASSERT_EQ(run({"--version", "--provider", Z3D_MODULE_PATH}), render::EXIT_DONE) << err.str();
    EXPECT_EQ(out.str(), std::string("z3d-render ") + Z3D_VERSION + "\nprovider \"" + Z3D_PROVIDER_NAME + "\" " +
                             render::version_text(Z3D_PROVIDER_VERSION) + " (" + Z3D_MODULE_PATH + ")\n");
    // The high byte is the major version and the low byte the minor, both printed in decimal:
    // 0x0A00 gives 10.0, not A.0.
    EXPECT_EQ(render::version_text(0x0102), "1.2");
    EXPECT_EQ(render::version_text(0x0A00), "10.0");
}

TEST_F(Messages, EveryMessageIsTheRenderersAndSaysItOnce) {
    {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before a run tries to load it as a module.
        std::ofstream(dir / "not-a-module.so") << "not a module";
    }
    const std::string bad_module = (dir / "not-a-module.so").string();
    const std::string wav = (dir / "x.wav").string();
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // The first four rows fail on the arguments, the last two on loading the module, once for a
    // render and once for --version, so both routes to the provider are covered.
    const std::vector<Case> cases = {
        {{"-o", wav, "--seconds", "0"}, "--seconds"},
        {{"-o", wav, "--no-such-option"}, "--no-such-option"},
        {{"-o", wav, "--report", "xml"}, "--report"},
        {{}, "-o OUT.wav is required"},
        {{"-o", wav, "--provider", bad_module}, "cannot load the provider"},
        {{"--version", "--provider", bad_module}, "cannot load the provider"},
    };
    for (const Case& c : cases) {
        // back() on an empty vector is undefined, so the row without arguments needs a label of
        // its own.
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.back());
        EXPECT_NE(run(c.args), render::EXIT_DONE);
        const std::string message = err.str();
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // prefix test: 0 for a match, npos otherwise.
        for (const std::string& line : lines(message)) EXPECT_EQ(line.rfind("z3d-render: ", 0), 0u) << line;
        // A path named once, not again by each layer below.
        const size_t first = message.find(bad_module);
        // Rows that do not use the bad module never name its path and skip this check.
        if (first != std::string::npos) {
            EXPECT_EQ(message.find(bad_module, first + 1), std::string::npos) << message;
        }
    }
}

// A scene without sources is no error, but its render is silence: said once.
TEST_F(Messages, SceneWithoutSourcesIsWarnedAbout) {
    struct Case {
        const char* json;
        bool warned;
    };
    // A missing "sources" key and an empty list must be treated alike; the third row shows that
    // one source is enough to silence the warning.
    const std::vector<Case> cases = {
        {R"({"duration": 0.5})", true},
        {R"({"duration": 0.5, "sources": []})", true},
        {R"({"duration": 0.5, "sources": [{"sound": {"type": "tone"}}]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const fs::path scene = dir / "scene.json";
        // Opening the file again truncates it, so nothing of the previous row's scene remains.
        std::ofstream(scene) << c.json;
        ASSERT_EQ(run({scene.string(), "-o", (dir / "x.wav").string(), "--provider", Z3D_MODULE_PATH}),
                  render::EXIT_DONE)
            << err.str();
        const std::string warning =
            "z3d-render: warning: " + scene.string() + ": the scene has no sources; the render is silence\n";
        EXPECT_EQ(err.str().find(warning) != std::string::npos, c.warned) << err.str();
        EXPECT_TRUE(fs::exists(dir / "x.wav"));
    }
}

TEST_F(Messages, MixOverFullScaleIsWarnedAbout) {
    struct Case {
        const char* what;
        double amplitude;
        std::vector<std::string> options;
        const char* warning; // what the warning says, or null for none
    };
    // Three amplitudes of 0.9 add up to 2.7, far over a full scale of 1, while three of 0.1 add up
    // to 0.3 and stay below it. The scene lasts one second, so clipping can only be reported in
    // 0-1 s.
    const std::vector<Case> cases = {
        {"three loud tones at the listener", 0.9, {}, "the limiter turned "},
        {"the same without the limiter", 0.9, {"--no-limiter"}, "samples clipped (most in 0-1 s)"},
        {"three quiet tones", 0.1, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir / "scene.json") << R"({"duration": 1.0, "sources": [)"
                                          << R"({"sound": {"type": "tone", "amplitude": )" << c.amplitude << "}},"
                                          << R"({"sound": {"type": "tone", "amplitude": )" << c.amplitude << "}},"
                                          << R"({"sound": {"type": "tone", "amplitude": )" << c.amplitude << "}}]}";
        std::vector<std::string> args = {(dir / "scene.json").string(), "-o", (dir / "x.wav").string(), "--provider",
                                         Z3D_MODULE_PATH};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(run(args), render::EXIT_DONE) << err.str();
        const std::string message = err.str();
        // This opening is the same with and without the limiter; what follows it differs, and that
        // is what the warning column checks.
        const bool warned = message.find("z3d-render: warning: the mix went over full scale: ") != std::string::npos;
        EXPECT_EQ(warned, c.warning != nullptr) << message;
        if (c.warning) {
            EXPECT_NE(message.find(c.warning), std::string::npos) << message;
        }
    }
}

TEST_F(Messages, MistypedOptionGetsTheNearestName) {
    const std::string wav = (dir / "x.wav").string();
    struct Case {
        const char* typed;
        const char* suggested; // null: none is near enough
    };
    // Most rows are one edit away from a real option: --outptu swaps two letters, --rat lacks one.
    // The last row carries a value, which must not count towards the distance.
    const std::vector<Case> cases = {
        {"--outptu", "--output"},          {"--plto", "--plot"},
        {"--rat", "--rate"},               {"--verbsoe", "--verbose"},
        {"--reprot-file", "--report-file"}, {"--headphone", "--headphones"},
        {"--no-such-option", nullptr},      {"-x", nullptr},
        {"--outptu=y.wav", "--output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The -o argument is valid, so the typed option is the one thing wrong and the single line
        // expected below must be about it.
        EXPECT_EQ(run({"-o", wav, c.typed}), render::EXIT_USAGE);
        const std::vector<std::string> said = lines(err.str());
        ASSERT_EQ(said.size(), 1u) << err.str();
        // Without a '=' find returns npos and substr keeps the whole text; --outptu=y.wav is cut
        // to --outptu.
        const std::string name = std::string(c.typed).substr(0, std::string(c.typed).find('='));
        EXPECT_EQ(said[0].rfind("z3d-render: unknown option " + name, 0), 0u) << said[0];
        if (c.suggested) {
            EXPECT_NE(said[0].find(std::string("; did you mean ") + c.suggested + "?"), std::string::npos) << said[0];
        } else {
            EXPECT_EQ(said[0].find("did you mean"), std::string::npos) << said[0];
        }
    }
    // None of the refused runs may have started an output file.
    EXPECT_FALSE(fs::exists(wav));
}

TEST(Suggest, EditDistanceCountsInsertsDeletesReplacesAndSwaps) {
    struct Case {
        const char* a;
        const char* b;
        size_t edits;
    };
    // A swap of neighbours costs one edit, so "ab" to "ba" is 1. The last row fixes the variant:
    // "abc" to "ca" is 3, since letters that were swapped may not be edited again; were that
    // allowed, deleting b and swapping would make it 2.
    const std::vector<Case> cases = {
        {"", "", 0},          {"", "abc", 3},      {"abc", "", 3},           {"output", "output", 0},
        {"output", "outptu", 1}, {"ab", "ba", 1},  {"kitten", "sitting", 3}, {"plot", "plto", 1},
        {"rate", "rat", 1},   {"--seconds", "--second", 1}, {"abc", "ca", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render::edit_distance(c.a, c.b), c.edits) << c.a << " / " << c.b;
        // The distance must not depend on the order of its arguments.
        EXPECT_EQ(render::edit_distance(c.b, c.a), c.edits) << c.b << " / " << c.a;
    }
    const std::vector<std::string> known = {"--output", "--plot", "-o", "--play"};
    EXPECT_EQ(render::nearest_name("--plat", known), "--plot"); // a tie goes to the earlier name
    EXPECT_EQ(render::nearest_name("--pl", known), std::nullopt); // too short for an edit
    // One replacement would turn -p into -o, yet a name this short gets no suggestion.
    EXPECT_EQ(render::nearest_name("-p", known), std::nullopt);
}

TEST_F(Messages, QuietSaysOnlyErrorsAndVerboseSaysWhatCameFromWhere) {
    {
        // The two tones add up to 1.8, which brings on the warning that the three runs below treat
        // differently. The scene names voice.wav by a relative path, and the file is made next,
        // before any run reads the scene.
        std::ofstream(dir / "scene.json") << R"({"duration": 1.0, "sources": [)"
                                          << R"({"sound": {"type": "tone", "amplitude": 0.9}},)"
                                          << R"({"sound": {"type": "tone", "amplitude": 0.9}},)"
                                          << R"({"name": "voice", "sound": {"type": "file", "path": "voice.wav", "downmix": true}}]})";
        // A sound file for the scene: a second of the demo, mixed down.
        ASSERT_EQ(run({"-o", (dir / "voice.wav").string(), "--seconds", "1", "--provider", Z3D_MODULE_PATH}),
                  render::EXIT_DONE)
            << err.str();
    }
    const std::string scene = (dir / "scene.json").string();
    const std::string wav = (dir / "x.wav").string();
    // The HRTF set may not be installed on this machine; without it the headphone output and the
    // checks that depend on it are left out, and the rest still runs.
    const bool head = fs::exists(render::default_hrtf_path());
    std::vector<std::string> common = {scene, "-o", wav, "--provider", Z3D_MODULE_PATH};
    if (head) common.insert(common.end(), {"--headphones", (dir / "ears.wav").string()});

    std::vector<std::string> args = common;
    args.push_back("--quiet");
    ASSERT_EQ(run(args), render::EXIT_DONE) << err.str();
    // Quiet drops even the full-scale warning, but the report on standard output stays.
    EXPECT_EQ(err.str(), "");
    EXPECT_NE(out.str().find("limited frames"), std::string::npos);

    // Starts again from the common arguments, because --quiet and --verbose together are refused,
    // as the end of this test checks.
    args = common;
    args.push_back("--verbose");
    ASSERT_EQ(run(args), render::EXIT_DONE) << err.str();
    const std::string said = err.str();
    for (const std::string& line : lines(said)) EXPECT_EQ(line.rfind("z3d-render: ", 0), 0u) << line;
    // Each entry is only the beginning of a line, cut off before details this test does not fix,
    // such as the provider's maximum number of samples.
    std::vector<std::string> expected = {
        "z3d-render: scene: " + scene + ", 3 sources; rendering 1 s at 44100 Hz",
        "z3d-render: sound: " + (dir / "voice.wav").string() + " for source \"voice\"",
        std::string("z3d-render: provider: ") + Z3D_MODULE_PATH + " (given by --provider ",
        std::string("z3d-render: provider attributes: Name \"") + Z3D_PROVIDER_NAME + "\", Version " +
            render::version_text(Z3D_PROVIDER_VERSION) + ", Maximum supported samples ",
        "z3d-render: host: offline on a virtual clock, 44100 Hz stereo, sinc resampler, limiter on, dither tpdf",
        "z3d-render: report: text on standard output",
        "z3d-render: warning: the mix went over full scale",
    };
    if (head) expected.push_back(std::string("z3d-render: HRTF set: ") + render::default_hrtf_path() + ", ");
    for (const std::string& e : expected) {
        bool found = false;
        // Any line may match, so the order of the messages is left open.
        for (const std::string& line : lines(said)) found = found || line.rfind(e, 0) == 0;
        EXPECT_TRUE(found) << e << "\nin\n" << said;
    }
    // Without either, the warning alone.
    ASSERT_EQ(run(common), render::EXIT_DONE) << err.str();
    // Stops here if the count is wrong, so that the next check is about the one line there is.
    ASSERT_EQ(lines(err.str()).size(), 1u) << err.str();
    EXPECT_EQ(err.str().rfind("z3d-render: warning: the mix went over full scale", 0), 0u) << err.str();
    if (head) {
        EXPECT_NE(out.str().find(" s loading the HRTF set\n"), std::string::npos) << out.str();
    }

    EXPECT_EQ(run({"-o", wav, "-q", "-v"}), render::EXIT_USAGE);
    EXPECT_NE(err.str().find("--quiet and --verbose"), std::string::npos) << err.str();
}

} // namespace
