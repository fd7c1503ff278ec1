// The plot's scales and marks, read from the SVG of a real render.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"

namespace fs = std::filesystem;

namespace {

struct Span {
    double from;
    double to;
};

// The value of the attribute `name` in the element that starts at `at`.
double attribute(const std::string& svg, size_t at, const std::string& name) {
    const size_t end = svg.find('>', at);
    const size_t key = svg.find(" " + name + "=\"", at);
    if (key == std::string::npos || key > end) throw std::runtime_error("no " + name + " in " + svg.substr(at, 200));
    return std::stod(svg.substr(key + name.size() + 3));
}

std::vector<Span> marks(const std::string& svg, const std::string& kind) {
    std::vector<Span> out;
    const std::string tag = "<rect class=\"listener-" + kind + "\"";
    for (size_t at = svg.find(tag); at != std::string::npos; at = svg.find(tag, at + 1)) {
        out.push_back({attribute(svg, at, "data-from"), attribute(svg, at, "data-to")});
    }
    return out;
}

// The numbers of the distance lanes' tick labels, in document order.
std::vector<double> distance_ticks(const std::string& svg) {
    std::vector<double> out;
    const std::string tag = "<text class=\"distance-tick\"";
    for (size_t at = svg.find(tag); at != std::string::npos; at = svg.find(tag, at + 1)) {
        out.push_back(std::stod(svg.substr(svg.find('>', at) + 1)));
    }
    return out;
}

TEST(Plot, DistanceLaneFitsTheSourceAndTheListenersMovesAndTurnsAreMarked) {
    const fs::path dir = fs::temp_directory_path() / ("z3d-render-plot-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A source 2 to 12 units away (its maximum distance, 200, far above);
    // the listener turns at 1 s and back at 3.5 s, and moves from 2 to 3 s.
    std::ofstream(dir / "scene.json") << R"({"duration": 4.0,
      "listener": {"path": [{"time": 2.0, "position": [0, 0, 0]}, {"time": 3.0, "position": [0, 0, -5]}],
                   "events": [{"time": 1.0, "face": [1, 0, 0]}, {"time": 3.5, "face": [0, 0, 1]}]},
      "sources": [{"name": "near", "sound": {"type": "tone", "duration": 4.0, "amplitude": 0.1},
                   "path": [{"time": 0, "position": [0, 0, 2]}, {"time": 4, "position": [0, 0, 7]}]}]})";
    const std::string scene = (dir / "scene.json").string();
    const std::string wav = (dir / "out.wav").string();
    const std::string plot = (dir / "out.svg").string();
    const char* argv[] = {"z3d-render", scene.c_str(), "-o", wav.c_str(), "--plot", plot.c_str(),
                          "--provider", Z3D_MODULE_PATH};
    std::ostringstream out, err;
    ASSERT_EQ(render::run_cli(static_cast<int>(std::size(argv)), argv, out, err), render::EXIT_DONE) << err.str();
    std::ifstream in(plot);
    const std::string svg((std::istreambuf_iterator<char>(in)), {});
    fs::remove_all(dir);

    // Ticks from 0 in even steps, the last just above the farthest the
    // source came (12 units), not at its maximum distance.
    const std::vector<double> ticks = distance_ticks(svg);
    ASSERT_GE(ticks.size(), 3u) << svg.substr(0, 2000);
    EXPECT_EQ(ticks.front(), 0.0);
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i] - ticks[i - 1], ticks[1], 1e-9);
    EXPECT_GE(ticks.back(), 12.0);
    EXPECT_LE(ticks.back(), 20.0);
    EXPECT_NE(svg.find("max 200: above the scale"), std::string::npos);

    // Marks within one probe (50 ms) of when the listener changed.
    const std::vector<Span> moves = marks(svg, "move");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_NEAR(moves[0].from, 2.0, 0.06);
    EXPECT_NEAR(moves[0].to, 3.0, 0.06);
    const std::vector<Span> turns = marks(svg, "turn");
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_NEAR(turns[0].to, 1.0, 0.06);
    EXPECT_NEAR(turns[1].to, 3.5, 0.06);
}

} // namespace
