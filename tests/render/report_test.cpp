// The text report's layout: a table while it fits, a list per source when
// names are long or sources many; nothing is cut either way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"

namespace fs = std::filesystem;

namespace {

// The flag table says which of the two layouts these names must produce: true for the table, false
// for the list per source.
struct Layout {
    const char* what;
    std::vector<std::string> names;
    bool table;
};

class TextReport : public ::testing::TestWithParam<Layout> {};

// Writes a scene with one source per name, runs the command line in process, and reads the text
// report back from the captured output stream. Width is checked line by line, the choice of layout
// and the names on the whole.
TEST_P(TextReport, ShowsEveryNameWholeWithinItsWidth) {
    const Layout& layout = GetParam();
    // The process id keeps test processes that run at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("z3d-render-report-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ostringstream scene;
    scene << R"({"duration": 2.0, "sources": [)";
    for (size_t i = 0; i < layout.names.size(); ++i) {
        // Addition binds tighter than the stream operator, so 5 + i is written as one number
        // behind the optional sign: i = 1 gives position -6 and start 0.2. With eight sources the
        // last starts at 1.4 and ends at 1.9, inside the scene's 2 seconds.
        scene << (i ? "," : "") << R"({"name": ")" << layout.names[i]
              << R"(", "sound": {"type": "tone", "duration": 0.5}, "position": [)" << (i % 2 ? "-" : "") << 5 + i
              << R"(, 0, 10], "start": )" << 0.2 * static_cast<double>(i) << "}";
    }
    scene << "]}";
    // The stream is a temporary, closed and flushed at the end of this statement, so the file is
    // complete before run_cli reads it.
    std::ofstream(dir / "scene.json") << scene.str();
    const std::string scene_path = (dir / "scene.json").string();
    const std::string wav = (dir / "out.wav").string();
    const char* argv[] = {"z3d-render", scene_path.c_str(), "-o", wav.c_str(), "--provider", Z3D_MODULE_PATH};
    std::ostringstream out, err;
    ASSERT_EQ(render::run_cli(static_cast<int>(std::size(argv)), argv, out, err), render::EXIT_DONE) << err.str();
    fs::remove_all(dir);

    const std::string report = out.str();
    std::istringstream lines(report);
    std::string line, header;
    while (std::getline(lines, line)) {
        // Columns, not bytes: names may be UTF-8.
        size_t columns = 0;
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the two bytes c3
        // a9 add one column.
        for (const char c : line) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (line.rfind("provider ", 0) != 0 && line.rfind("wrote ", 0) != 0) {
            EXPECT_LE(columns, 120u) << line;
        }
        if (line.rfind("  time (s)", 0) == 0) header = line;
    }
    const bool listed = report.find("Where each source was") != std::string::npos;
    EXPECT_EQ(listed, !layout.table) << report;
    for (const std::string& name : layout.names) {
        // In a table the name has to stand whole in the column header line; in a list it may stand
        // anywhere in the report.
        EXPECT_NE((layout.table ? header : report).find(name), std::string::npos) << name << "\n" << report;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Render, TextReport,
    ::testing::Values(Layout{"short names", {"engine", "door", "bird \xc3\xa9t\xc3\xa9"}, true},
                      Layout{"a long name", {"engine", "the door at the far end of the long hall upstairs"}, false},
                      Layout{"eight sources", {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}, false}),
    [](const ::testing::TestParamInfo<Layout>& info) {
        // GoogleTest takes only letters, digits and underscores in a parameter name, so "a long
        // name" becomes a_long_name.
        std::string name = info.param.what;
        for (char& c : name) c = c == ' ' ? '_' : c;
        return name;
    });

} // namespace
