// A scene text is read fast where it can be and otherwise by the streaming
// parser: both readings must give the same scene, and every error the
// message the streaming one words.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "demo.h"
#include "scene.h"

namespace render {
// A failure shows what the scenes hold in short, not their bytes.
void PrintTo(const Scene& s, std::ostream* os) {
    size_t moves = s.listener.moves.size();
    for (const Source& source : s.sources) moves += source.moves.size();
    *os << "a scene of " << s.duration << " s with " << s.sources.size() << " sources and " << moves << " moves";
}
} // namespace render

using namespace render;

namespace {

// A scene or the message that refused it.
using Outcome = std::variant<Scene, std::string>;

template <typename Read>
Outcome outcome(Read read) {
    try {
        return read();
    } catch (const SceneError& e) {
        return std::string(e.what());
    }
}

std::string describe(const Outcome& o) {
    return std::holds_alternative<std::string>(o) ? std::get<std::string>(o) : std::string("a scene");
}

// Sources moved every 100 ms like a streamed scene, with other events
// among the moves.
std::string ring_like() {
    std::string s = R"({"duration": 3, "sources": [)";
    for (int i = 0; i < 4; ++i) {
        s += std::string(i ? ", " : "") + R"({"name": "ring )" + std::to_string(i) +
             R"(", "sound": {"type": "noise", "seed": )" + std::to_string(i + 1) +
             R"(, "duration": 1, "fade": 0}, "loop_count": 0, "distances": {"max": 200, "min": 20}, "events": [)";
        for (int u = 0; u < 30; ++u) {
            const double a = 0.3 * u + i;
            s += std::string(u ? ", " : "") + "{\"time\": " + std::to_string(u / 10.0) + ", \"position\": [" +
                 std::to_string(50 * std::cos(a)) + ", 0, " + std::to_string(50 * std::sin(a)) + "], \"velocity\": [" +
                 std::to_string(-15 * std::sin(a)) + ", 0, " + std::to_string(15 * std::cos(a)) + "]}";
            if (u % 7 == 3) s += ", {\"time\": " + std::to_string(u / 10.0) + ", \"volume\": " + std::to_string(100 - u) + "}";
        }
        s += "]}";
    }
    return s + "]}";
}

std::string with_source(const std::string& fields) {
    return R"({"sources": [{"sound": {"type": "tone"}, )" + fields + "}]}";
}

struct Text {
    const char* name;
    std::string json;
    bool fast; // the fast reading reads it whole
};
void PrintTo(const Text& t, std::ostream* os) { *os << t.json.substr(0, 200); }

class SceneReadings : public ::testing::TestWithParam<Text> {};

TEST_P(SceneReadings, AgreeOnTheSceneAndOnEveryMessage) {
    const Text& t = GetParam();
    const Outcome streaming = outcome([&] { return parse_scene_streaming(t.json, "test.json", "."); });
    const Outcome parsed = outcome([&] { return parse_scene(t.json, "test.json", "."); });
    EXPECT_EQ(parsed, streaming) << describe(parsed) << "\nagainst\n" << describe(streaming);
    // With room after the text it is read where it lies, without it from a copy.
    std::string padded = t.json;
    padded.reserve(padded.size() + 64);
    for (const size_t capacity : {t.json.size(), padded.capacity()}) {
        std::optional<Scene> fast;
        const Outcome fast_outcome = outcome([&]() -> Scene {
            fast = parse_scene_fast(padded, capacity, "test.json", ".");
            return fast ? *fast : Scene{};
        });
        if (std::holds_alternative<std::string>(fast_outcome)) {
            EXPECT_EQ(fast_outcome, streaming);
            continue;
        }
        EXPECT_EQ(fast.has_value(), t.fast) << "capacity " << capacity;
        if (fast) {
            EXPECT_EQ(Outcome(*fast), streaming) << describe(streaming);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scene, SceneReadings,
    ::testing::Values(
        Text{"demo", std::string(demo_scene_json()), true},
        Text{"ring", ring_like(), true},
        Text{"numbers",
             R"({"duration": 1e1, "rate": 22050.0, "listener": {"position": [-0, -0.0, 1e-320],
                 "velocity": [1.5E2, -2e-2, 123456789012345678901234567890e-30],
                 "events": [{"time": 0, "position": [-0, 0.1, 2.2250738585072014e-308]}]},
                 "sources": [{"sound": {"type": "noise", "seed": 9007199254740992, "rate": 1.1e4}, "volume": -0,
                              "playback_rate": 44100, "distances": {"third": -1e9, "fourth": 0.000001}}]})",
             true},
        Text{"strings", R"({"sources": [{"name": "caf\u00e9 ünï \"q\" \\ \/ \ud83c\udfb5 \t", "sound": {"type": "tone"},
                            "comment": "\u0000 ☃"}], "comment": ""})",
             true},
        Text{"byte_order_mark", "\xEF\xBB\xBF{\"duration\": 2}", false},
        // Refused by the Reader while the events are read, or after.
        Text{"volume_2_63", with_source(R"("volume": 9223372036854775808)"), false},
        Text{"coordinate_1_5e308", with_source(R"("position": [1.5e308, 0, 0])"), false},
        Text{"event_unknown_key", with_source(R"("events": [{"time": 1, "position": [0, 0, 1], "colour": 2}])"), false},
        Text{"escaped_unknown_key", R"({"listener": {"col\u006fur": 1}})", false},
        Text{"null_among_moves",
             R"({"listener": {"events": [{"time": 1, "position": [0, 0, 1]}, null, {"time": 2, "position": [0, 0, 2]}]}})",
             false},
        Text{"too_few_samples", R"({"preferences": {"Maximum supported samples": 0}})", false},
        // Left to the streaming reading.
        Text{"seed_2_64", with_source(R"("sound": {"type": "noise", "seed": 18446744073709551616})"), false},
        Text{"below_int64", with_source(R"("volume": -9223372036854775809)"), false},
        Text{"infinite", with_source(R"("position": [1e999, 0, 0])"), false},
        Text{"duplicate_key", R"({"duration": 2, "duration": 3})", false},
        Text{"duplicate_event_key", with_source(R"("events": [{"time": 1, "position": [0, 0, 1], "time": 2}])"), false},
        Text{"lone_low_surrogate", with_source(R"("name": "\udc00")"), false},
        Text{"lone_high_surrogate", with_source(R"("name": "\ud800x")"), false},
        Text{"control_character", with_source("\"name\": \"a\tb\""), false},
        Text{"invalid_utf8", with_source("\"name\": \"\xff\xfe\""), false},
        Text{"syntax", "{\"duration\": 2,\n \"rate\" 44100}", false},
        Text{"trailing_comma", R"({"duration": 2,})", false},
        Text{"leading_zero", R"({"duration": 02})", false},
        Text{"trailing_text", R"({"duration": 2} x)", false},
        Text{"nul_after", std::string("{\"duration\": 2}\0{\"x\":", 21), false},
        Text{"nul_inside", std::string("{\"duration\": \0 2}", 17), false},
        Text{"comment", "{\"duration\": 2 // seconds\n}", false},
        Text{"two_documents", R"({"duration": 2}{})", false},
        Text{"empty", "", false},
        Text{"deep", std::string(3000, '[') + std::string(3000, ']'), false},
        // Deeper than any reading could recurse.
        Text{"deep_event", with_source("\"events\": [" + std::string(200000, '[') + std::string(200000, ']') + "]"), false},
        Text{"deep_objects", [] {
                 std::string s;
                 for (int i = 0; i < 100000; ++i) s += "{\"a\": ";
                 return s + "1" + std::string(100000, '}');
             }(),
             false},
        Text{"deep_unclosed", R"({"comment": )" + std::string(1000000, '['), false}),
    [](const ::testing::TestParamInfo<Text>& info) { return std::string(info.param.name); });

// A negative zero stays one, and "-0" is the integer zero in both readings.
TEST(SceneReadings, KeepTheSignOfZero) {
    const std::string json = R"({"listener": {"position": [-0.0, -0, 0]}})";
    std::string padded = json;
    padded.reserve(json.size() + 64);
    const std::optional<Scene> fast = parse_scene_fast(padded, padded.capacity(), "test.json", ".");
    ASSERT_TRUE(fast.has_value());
    for (const Scene& s : {*fast, parse_scene_streaming(json, "test.json", ".")}) {
        ASSERT_TRUE(s.listener.initial.position.has_value());
        EXPECT_TRUE(std::signbit(s.listener.initial.position->x));
        EXPECT_FALSE(std::signbit(s.listener.initial.position->y));
    }
}

} // namespace
