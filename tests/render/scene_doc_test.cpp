// What docs/scene.md tells a scene author about the module's steering holds
// for real renders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"

namespace fs = std::filesystem;

namespace {

// A cell of the table: a figure in dB, or a bound ("> +30", "< -30").
struct Figure {
    char relation = '='; // '=', '>' or '<'
    double db = 0.0;
};

// Reads one half of a cell: " > +30 " gives '>' and 30, while " -4.5" keeps '=' and gives -4.5.
// Text left after the number throws, so "3dB" (stod uses one character of three) and "3 dB" (a
// second word) are refused rather than read as 3.
Figure figure(const std::string& text) {
    std::istringstream in(text);
    Figure f;
    in >> std::ws;
    if (in.peek() == '<' || in.peek() == '>') f.relation = static_cast<char>(in.get());
    std::string number;
    in >> number;
    size_t used = 0;
    f.db = std::stod(number, &used);
    std::string rest;
    if (used != number.size() || (in >> rest)) throw std::runtime_error("not a figure: " + text);
    return f;
}

struct Row {
    double distance;
    // Entry i belongs to the i-th minimum distance of the header; first is the figure ahead,
    // second the one behind.
    std::vector<std::pair<Figure, Figure>> ahead_behind; // one per minimum distance
};

// Drops the leading bar, so that the first cell is the distance and not an empty string; a closing
// bar with nothing after it adds no cell. "| 5 | 3 / -3 |" gives " 5 " and " 3 / -3 ", spaces
// kept. The line must not be empty, or substr(1) throws.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line.substr(1));
    std::string cell;
    while (std::getline(in, cell, '|')) out.push_back(cell);
    return out;
}

// C/S of the report's first second for a tone at z (ahead when positive),
// with that minimum distance or, for 0, the default one.
double centre_over_surround(double z, double min, const fs::path& dir) {
    const fs::path scene = dir / "tone.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before run_cli() is called.
    std::ofstream(scene) << R"({"duration": 1.0, "sources": [{"sound": {"type": "tone", "frequency": 500,
        "duration": 1.0, "fade": 0.05}, "position": [0, 0, )"
                         << z << "]"
                         << (min > 0 ? R"(, "distances": {"min": )" + std::to_string(min) + "}" : std::string())
                         << "}]}";
    const std::string wav = (dir / "tone.wav").string();
    const std::string scene_path = scene.string();
    // Borrows pointers from scene_path and wav, which therefore have to be named strings that
    // outlive the call.
    const char* argv[] = {"z3d-render", scene_path.c_str(), "-o", wav.c_str(), "--report", "json",
                          "--provider", Z3D_MODULE_PATH};
    std::ostringstream out, err;
    if (render::run_cli(static_cast<int>(std::size(argv)), argv, out, err) != render::EXIT_DONE) {
        throw std::runtime_error(err.str());
    }
    const nlohmann::json window = nlohmann::json::parse(out.str())["windows"][0];
    // Null where C or S is silent: then the one that sounds wins outright.
    if (window["C/S"].is_null()) {
        const nlohmann::json& levels = window["levels"];
        // Exactly one of the two has to be silent here. The 1e9 or -1e9 returned then meets a
        // bound such as "> +30" or "< -30" but fails a plain figure.
        if (levels["C"].is_null() == levels["S"].is_null()) throw std::runtime_error("a silent window: " + window.dump());
        return levels["S"].is_null() ? 1e9 : -1e9;
    }
    return window["C/S"].get<double>();
}

void expect(const Figure& f, double measured, const std::string& where) {
    SCOPED_TRACE(where);
    switch (f.relation) {
    case '>': EXPECT_GT(measured, f.db); break;
    case '<': EXPECT_LT(measured, f.db); break;
    default: EXPECT_NEAR(measured, f.db, 0.3); break;
    }
}

TEST(SceneDocument, FrontBackTableIsWhatRendersMeasure) {
    std::ifstream doc(std::string(Z3D_DOCS_DIR) + "/scene.md");
    ASSERT_TRUE(doc) << Z3D_DOCS_DIR;
    std::string line;
    std::vector<double> mins;
    std::vector<double> rendered_min;
    std::vector<Row> rows;
    while (std::getline(doc, line)) {
        if (mins.empty()) {
            if (line.rfind("| distance | min ", 0) != 0) continue;
            const std::vector<std::string> head = cells(line);
            // The default's column is rendered without distances, which
            // checks the default too.
            for (size_t i = 1; i < head.size(); ++i) {
                const bool given = head[i].find("(default)") == std::string::npos;
                // In "min 20 (default)" stod takes 20 from what follows "min "; rendered_min then
                // gets 0, the value that makes centre_over_surround() leave distances out.
                mins.push_back(std::stod(head[i].substr(head[i].find("min ") + 4)));
                rendered_min.push_back(given ? mins.back() : 0.0);
            }
            // Has to be consumed here: taken as a row, its dashes would make std::stod throw.
            std::getline(doc, line); // the alignment row
            continue;
        }
        if (line.empty() || line[0] != '|') break;
        const std::vector<std::string> c = cells(line);
        // The render loop below indexes each row by the columns of mins, so a shorter row would be
        // read past its end.
        ASSERT_EQ(c.size(), mins.size() + 1) << line;
        Row row{std::stod(c[0]), {}};
        for (size_t i = 1; i < c.size(); ++i) {
            const size_t slash = c[i].find('/');
            ASSERT_NE(slash, std::string::npos) << line;
            row.ahead_behind.emplace_back(figure(c[i].substr(0, slash)), figure(c[i].substr(slash + 1)));
        }
        rows.push_back(row);
    }
    ASSERT_FALSE(mins.empty()) << "no table of C/S against distance in scene.md";
    ASSERT_GE(rows.size(), 3u);

    const fs::path dir = fs::temp_directory_path() / ("z3d-render-doc-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const Row& row : rows) {
        for (size_t i = 0; i < mins.size(); ++i) {
            const std::string where = "distance " + std::to_string(row.distance) + ", min " + std::to_string(mins[i]);
            expect(row.ahead_behind[i].first, centre_over_surround(row.distance, rendered_min[i], dir), where + " ahead");
            expect(row.ahead_behind[i].second, centre_over_surround(-row.distance, rendered_min[i], dir), where + " behind");
        }
    }
    fs::remove_all(dir);
}

} // namespace
