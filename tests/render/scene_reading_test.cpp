// How a scene text is read, light events and the document alike: what is
// read, and the message of everything refused, worded and placed as a
// person reading the text finds it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>

#include "demo.h"
#include "scene.h"

namespace render {
// A failure shows what the scenes hold in short, not their bytes.
void PrintTo(const Scene& s, std::ostream* os) {
    // The total joins the listener's moves with those of every source: ring_like(), which gives
    // the listener none, counts 4 times 30, so 120 moves.
    size_t moves = s.listener.moves.size();
    for (const Source& source : s.sources) moves += source.moves.size();
    *os << "a scene of " << s.duration << " s with " << s.sources.size() << " sources and " << moves << " moves";
}
} // namespace render

using namespace render;

namespace {

// A scene or the message that refused it.
using Outcome = std::variant<Scene, std::string>;

// Runs one reading and turns a SceneError into its message, so that a refusal can be compared like
// a result. The variant's index tells the two apart: 0 for a scene, 1 for a message. Other
// exceptions are not caught here and fail the test that made the call.
template <typename Read>
Outcome outcome(Read read) {
    try {
        return read();
    } catch (const SceneError& e) {
        return std::string(e.what());
    }
}

// Gives the message, or the words "a scene", so that one string comparison catches both a wrong
// message and a text that was read though it had to be refused.
std::string describe(const Outcome& o) {
    return std::holds_alternative<std::string>(o) ? std::get<std::string>(o) : std::string("a scene");
}

// Sources moved every 100 ms like a streamed scene, with other events
// among the moves.
std::string ring_like() {
    // Four sources of 30 moves each, at 0.0 to 2.9 s, on a circle of radius 50.
    // KeepsMovesApartFromOtherEvents counts on these numbers, so change them together.
    std::string s = R"({"duration": 3, "sources": [)";
    for (int i = 0; i < 4; ++i) {
        s += std::string(i ? ", " : "") + R"({"name": "ring )" + std::to_string(i) +
             R"(", "sound": {"type": "noise", "seed": )" + std::to_string(i + 1) +
             R"(, "duration": 1, "fade": 0}, "loop_count": 0, "distances": {"max": 200, "min": 20}, "events": [)";
        for (int u = 0; u < 30; ++u) {
            // Each step turns a source by 0.3 radians, and the source's number offsets it by one
            // radian: ring 0 starts at (50, 0, 0), ring 1 at about (27, 0, 42).
            const double a = 0.3 * u + i;
            s += std::string(u ? ", " : "") + "{\"time\": " + std::to_string(u / 10.0) + ", \"position\": [" +
                 std::to_string(50 * std::cos(a)) + ", 0, " + std::to_string(50 * std::sin(a)) + "], \"velocity\": [" +
                 std::to_string(-15 * std::sin(a)) + ", 0, " + std::to_string(15 * std::cos(a)) + "]}";
            // True for u = 3, 10, 17 and 24, so each source gets four volume events, of 97, 90, 83
            // and 76, each at the same time as the move written just before it.
            if (u % 7 == 3) s += ", {\"time\": " + std::to_string(u / 10.0) + ", \"volume\": " + std::to_string(100 - u) + "}";
        }
        s += "]}";
    }
    return s + "]}";
}

// Puts the fields into the only source of a scene, after 41 characters of wrapper. They begin at
// column 42, and the expected columns build on that: in "position": [1e999 the number stands 13
// characters further on, at column 55. Changing the wrapper shifts those messages. It already
// holds a sound, so fields that give another one meet the refusal of a repeated key, as seed_2_64
// expects.
std::string with_source(const std::string& fields) {
    return R"({"sources": [{"sound": {"type": "tone"}, )" + fields + "}]}";
}

// A text and what reading it gives: a scene (no message) or the message
// that refuses it.
struct Text {
    // Becomes the end of the test's name, so it has to be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // A std::string and not a C string, because some texts hold NUL bytes. Those are built with an
    // explicit length, since a literal alone would end at its first NUL: nul_after has 21, for 15
    // characters of document, the NUL and 5 more.
    std::string json;
    // Empty for a text that has to be read; otherwise the whole message, compared character by
    // character, starting with the file name the tests pass to parse_scene().
    std::string message;
};
// Cut at 200 bytes because googletest prints the parameter with a failure, and deep_unclosed alone
// holds more than a million.
void PrintTo(const Text& t, std::ostream* os) { *os << t.json.substr(0, 200); }

// Writes long paths as well as texts: repeat("/0", 64) is the path of the 65th bracket in the case
// deep, one step for each of the 64 arrays around it.
std::string repeat(const std::string& part, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) s += part;
    return s;
}

// Both TEST_P bodies run once for every Text of the table. The plain TEST cases further down share
// the suite name but not this fixture: the parameterized ones are registered under
// Scene/SceneReading, so the two do not clash.
class SceneReading : public ::testing::TestWithParam<Text> {};

TEST_P(SceneReading, ReadsTheSceneOrWordsItsMessage) {
    const Text& t = GetParam();
    const Outcome read = outcome([&] { return parse_scene(t.json, "test.json", "."); });
    if (t.message.empty()) {
        EXPECT_TRUE(std::holds_alternative<Scene>(read)) << describe(read);
    } else {
        EXPECT_EQ(describe(read), t.message);
    }
}

// The quick parser (where the build has it) and the exact one give the
// same scene, or the same message, for every text: the quick one gives up
// on whatever it doubts, and the exact one reads again.
TEST_P(SceneReading, QuickAndExactReadingsAgree) {
    const Text& t = GetParam();
    // The table's message plays no part here: the two readings are compared with each other, and
    // ReadsTheSceneOrWordsItsMessage checks the wording.
    const Outcome quick = outcome([&] { return parse_scene(t.json, "test.json", ".", Reading::quick_first); });
    const Outcome exact = outcome([&] { return parse_scene(t.json, "test.json", ".", Reading::exact_only); });
    // Stops the test when one reading gives a scene and the other a message: going on, std::get
    // for the wrong alternative would throw std::bad_variant_access.
    ASSERT_EQ(quick.index(), exact.index()) << describe(quick) << " / " << describe(exact);
    if (std::holds_alternative<Scene>(quick)) {
        EXPECT_EQ(std::get<Scene>(quick), std::get<Scene>(exact));
    } else {
        EXPECT_EQ(std::get<std::string>(quick), std::get<std::string>(exact));
    }
}

// An opening bracket or brace is refused when 64 are already open, whatever follows it. In deep
// that is column 65. In deep_event four levels stand around the brackets, which begin at column
// 53, so 60 of them fit and the 61st, at column 113, is named; its long path is shortened in the
// middle with "…". deep_unclosed closes nothing, yet gets the depth message, as the limit is met
// before the end of the text.
INSTANTIATE_TEST_SUITE_P(
    Scene, SceneReading,
    ::testing::Values(
        Text{"demo", std::string(demo_scene_json()),
             ""},
        Text{"ring", ring_like(),
             ""},
        Text{"numbers",
             R"({"duration": 1e1, "rate": 22050.0, "listener": {"position": [-0, -0.0, 1e-320],
                 "velocity": [1.5E2, -2e-2, 123456789012345678901234567890e-30],
                 "events": [{"time": 0, "position": [-0, 0.1, 2.2250738585072014e-308]}]},
                 "sources": [{"sound": {"type": "noise", "seed": 9007199254740992, "rate": 1.1e4}, "volume": -0,
                              "playback_rate": 44100, "distances": {"third": -1e9, "fourth": 0.000001}}]})",
             ""},
        Text{"strings", R"({"sources": [{"name": "caf\u00e9 ünï \"q\" \\ \/ \ud83c\udfb5 \t", "sound": {"type": "tone"},
                            "comment": "\u0000 ☃"}], "comment": ""})",
             R"(test.json: /sources/0/name: the name holds control characters)"},
        Text{"byte_order_mark", "\xEF\xBB\xBF{\"duration\": 2}",
             ""},
        // Refused for what a value says.
        Text{"volume_2_63", with_source(R"("volume": 9223372036854775808)"),
             R"(test.json: /sources/0/volume: 9.223372037e+18 is out of range (0 to 127))"},
        Text{"coordinate_1_5e308", with_source(R"("position": [1.5e308, 0, 0])"),
             R"(test.json: /sources/0/position/0: 1.5e+308 is out of range (-1000000000 to 1000000000))"},
        Text{"event_unknown_key", with_source(R"("events": [{"time": 1, "position": [0, 0, 1], "colour": 2}])"),
             R"(test.json: /sources/0/events/0/colour: unknown key "colour" (expected one of: time, action, volume, playback_rate, loop_count, offset, loop_block, distances, position, velocity, face, up, auto_update, update_position, reverb))"},
        Text{"escaped_unknown_key", R"({"listener": {"col\u006fur": 1}})",
             R"(test.json: /listener/colour: unknown key "colour" (expected one of: position, face, up, velocity, auto_update, path, path_velocity, events))"},
        Text{"null_among_moves",
             R"({"listener": {"events": [{"time": 1, "position": [0, 0, 1]}, null, {"time": 2, "position": [0, 0, 2]}]}})",
             R"(test.json: /listener/events/1: expected an object, got null)"},
        Text{"too_few_samples", R"({"preferences": {"Maximum supported samples": 0}})",
             R"(test.json: /preferences/Maximum supported samples: 0 is out of range (1 to 64))"},
        // Refused for how a value is written.
        Text{"seed_2_64", with_source(R"("sound": {"type": "noise", "seed": 18446744073709551616})"),
             R"(test.json: /sources/0/sound: the key "sound" is given twice)"},
        Text{"below_int64", with_source(R"("volume": -9223372036854775809)"),
             R"(test.json: /sources/0/volume: -9.223372037e+18 is out of range (0 to 127))"},
        Text{"infinite", with_source(R"("position": [1e999, 0, 0])"),
             R"(test.json: line 1, column 55 (at /sources/0/position/0): number too large: not a finite number)"},
        Text{"duplicate_key", R"({"duration": 2, "duration": 3})",
             R"(test.json: /duration: the key "duration" is given twice)"},
        Text{"duplicate_event_key", with_source(R"("events": [{"time": 1, "position": [0, 0, 1], "time": 2}])"),
             R"(test.json: /sources/0/events/0/time: the key "time" is given twice)"},
        Text{"lone_low_surrogate", with_source(R"("name": "\udc00")"),
             R"(test.json: line 1, column 51 (at /sources/0/name): syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF)"},
        Text{"lone_high_surrogate", with_source(R"("name": "\ud800x")"),
             R"(test.json: line 1, column 51 (at /sources/0/name): syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF)"},
        Text{"control_character", with_source("\"name\": \"a\tb\""),
             R"(test.json: line 1, column 52 (at /sources/0/name): syntax error while parsing value - invalid string: control character U+0009 (HT) must be escaped to \u0009 or \t)"},
        Text{"invalid_utf8", with_source("\"name\": \"\xff\xfe\""),
             R"(test.json: line 1, column 51 (at /sources/0/name): syntax error while parsing value - invalid string: byte \xFF is not UTF-8)"},
        Text{"syntax", "{\"duration\": 2,\n \"rate\" 44100}",
             R"(test.json: line 2, column 9 (at /rate): syntax error while parsing object separator - unexpected number literal; expected ':')"},
        Text{"trailing_comma", R"({"duration": 2,})",
             R"(test.json: line 1, column 16: syntax error: trailing comma before '}': JSON allows no comma after the last element)"},
        Text{"leading_zero", R"({"duration": 02})",
             R"(test.json: line 1, column 15: syntax error while parsing object - unexpected number literal; expected '}')"},
        Text{"trailing_text", R"({"duration": 2} x)",
             R"(test.json: line 1, column 17: syntax error while parsing value - unexpected 'x'; expected end of input)"},
        Text{"nul_after", std::string("{\"duration\": 2}\0{\"x\":", 21),
             R"(test.json: line 1, column 16: syntax error: a NUL byte after the end of the document)"},
        Text{"nul_inside", std::string("{\"duration\": \0 2}", 17),
             R"(test.json: line 1, column 14 (at /duration): syntax error while parsing value - unexpected NUL byte; expected '[', '{', or a literal)"},
        Text{"comment", "{\"duration\": 2 // seconds\n}",
             R"(test.json: line 1, column 16: syntax error: a comment is not allowed in JSON (an object may carry a "comment" string))"},
        Text{"two_documents", R"({"duration": 2}{})",
             R"(test.json: line 1, column 16: syntax error: '{' after the end of the document)"},
        Text{"empty", "",
             R"(test.json: line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal)"},
        Text{"deep", std::string(3000, '[') + std::string(3000, ']'),
             "test.json: line 1, column 65 (at " + repeat("/0", 64) + "): nested more than 64 levels deep: a scene needs far fewer, and deeper values are not read"},
        // Deeper than any reading could recurse.
        Text{"deep_event", with_source("\"events\": [" + std::string(200000, '[') + std::string(200000, ']') + "]"),
             std::string("test.json: line 1, column 113 (at ") + "/sources/0/events/0" + repeat("/0", 19) + "…" + repeat("/0", 39) + "): nested more than 64 levels deep: a scene needs far fewer, and deeper values are not read"},
        Text{"deep_objects", [] {
                 std::string s;
                 // Each level takes 6 characters, so 64 levels fill 384 and the brace at column
                 // 385 is one too many.
                 for (int i = 0; i < 100000; ++i) s += "{\"a\": ";
                 // Closes every object again, so that the nesting is the only thing wrong with the
                 // text.
                 return s + "1" + std::string(100000, '}');
             }(),
             "test.json: line 1, column 385 (at " + repeat("/a", 64) + "): nested more than 64 levels deep: a scene needs far fewer, and deeper values are not read"},
        Text{"deep_unclosed", R"({"comment": )" + std::string(1000000, '['),
             std::string("test.json: line 1, column 76 (at ") + "/comment" + repeat("/0", 63) + "): nested more than 64 levels deep: a scene needs far fewer, and deeper values are not read"}),
    [](const ::testing::TestParamInfo<Text>& info) { return std::string(info.param.name); });

// The events that only move a source are kept as moves, the others as
// events beside them.
TEST(SceneReading, KeepsMovesApartFromOtherEvents) {
    const Scene s = parse_scene(ring_like(), "test.json", ".");
    ASSERT_EQ(s.sources.size(), 4u);
    for (const Source& source : s.sources) {
        // All 30 are expected although four volume events stand among them: such an event must
        // neither drop nor absorb the moves around it.
        EXPECT_EQ(source.moves.size(), 30u);
        size_t volumes = 0;
        // Looks at the volume itself rather than at the length of events, so the check says
        // nothing of other entries there.
        for (const Event& e : source.events) volumes += e.settings.volume.has_value() ? 1 : 0;
        EXPECT_EQ(volumes, 4u);
    }
}

// A negative zero stays one, and "-0" is the integer zero.
TEST(SceneReading, KeepsTheSignOfZero) {
    const Scene s = parse_scene(R"({"listener": {"position": [-0.0, -0, 0]}})", "test.json", ".");
    ASSERT_TRUE(s.listener.initial.position.has_value());
    // signbit is needed because -0.0 == 0.0 is true, and an ordinary comparison would pass with
    // the sign lost. The y below comes from "-0", read as an integer, which has no negative zero,
    // and so becomes a plain 0.0.
    EXPECT_TRUE(std::signbit(s.listener.initial.position->x));
    EXPECT_FALSE(std::signbit(s.listener.initial.position->y));
}

} // namespace

// Where the two parsers could part: numbers at the edges of their types,
// escapes, light events that turn into documents halfway, and texts the
// quick parser refuses (a byte-order mark, a number past 64 bits).
TEST(SceneReading, QuickAndExactReadingsAgreeAtTheEdges) {
    // Nothing here says whether a text should be read or refused: the loop only asks that both
    // readings come out alike. A text whose message matters belongs in the table above. Some texts
    // come in pairs: twelve volume events lead up to one move, whose position is complete in one
    // text and has only two coordinates in the next.
    const std::string texts[] = {
        with_source(R"("volume": -0, "events": [{"time": -0, "position": [-0, -0.0, 0]}])"),
        with_source(R"("sound": {"type": "noise", "seed": 18446744073709551615})"),
        with_source(R"("sound": {"type": "noise", "seed": 9223372036854775807})"),
        with_source(R"("sound": {"type": "noise", "seed": 9223372036854775808})"),
        with_source(R"("position": [1e-400, 4.9e-324, -2.2250738585072011e-308])"),
        with_source(R"("position": [0.1, 1.7976931348623157e308, 123456789012345678901234567890])"),
        with_source(R"("events": [{"time": 1, "position": [0, 0, 1], "volume": 3}, {"time": 2, "velocity": [1, 2, 3]}])"),
        with_source(R"("events": [{"position": [0, 0, 1], "time": 1}, {"time": 2, "position": [0, 0]}])"),
        with_source(R"("events": [{"time": 1, "position": [0, 0, 1, 2]}])"),
        with_source(R"("events": [{"time": 1, "position": [0, {"a": 1}, 1]}])"),
        with_source(R"("events": [{"time": 1e999, "position": [0, 0, 1]}])"),
        with_source(R"("events": [{"time": 1, "position": [0, 0, 1], "position": [0, 0, 2]}])"),
        with_source(R"("events": [{"time": 1, "position": [0, 0, 1]}], "events": [])"),
        with_source(R"("name": "\u00e9\ud83c\udfb5\n", "comment": "\\\"\/")"),
        // Numbers of more digits than simdjson's inline parser takes exactly,
        // and at the length where the quick pass stops taking them.
        with_source(R"("position": [0.30000000000000004441, -0.30000000000000004441, 1.00000000000000000001])"),
        with_source(R"("events": [{"time": 1, "position": [0.30000000000000004441, 0, 1]}])"),
        with_source(R"("position": [1234567.12345678901, -123456.12345678901, 1234567.123456789012])"),
        with_source(R"("volume": 0000000000000000000127)"),
        with_source(R"("events": [{"time": 1, "position": [0, 0, 1]} {"time": 2, "position": [0, 0, 1]}])"),
        with_source(R"("events": [{"time": 1, "position": [0, 0, 1] "velocity": [0, 0, 1]}])"),
        with_source(R"("events": [{"time": 1, "position": [0 0 1]}])"),
        with_source(R"("events": [{"time": 1, "position": [0, 0, 1]},])") + " ",
        ring_like() + "]",
        with_source(R"("events": [)" + repeat(R"({"time": 1, "volume": 3}, )", 12) + R"({"time": 2, "position": [0, 0, 1]}])"),
        with_source(R"("events": [)" + repeat(R"({"time": 1, "volume": 3}, )", 12) + R"({"time": 2, "position": [0, 0]}])"),
        // Moves as their text is read, and the ones that are read otherwise.
        with_source(R"("events": [{"time": 1, "position": [0, 0, 1]}, {"time": 3601, "position": [0, 0, 1]}])"),
        with_source(R"("events": [{"time": 1, "position": [0, 0, 2e9]}, {"time": 2, "velocity": [0, -0, 1]}])"),
        with_source(R"("events": [{"time": "1", "position": [0, 0, 1]}, {"time": 2, "position": [0, 0, 1]}])"),
        with_source(R"("events": [{"time": 1, "velocity": [0, 0, 1], "position": [-0, 0, 1]}, {"time": 1, "volume": 9}])"),
        with_source(R"("events": [{"time": 1, "position": [0, 0, 1], "reverb": {"level": 0.5}}, 7, {"time": 2}])"),
        with_source(R"("events": [{"time": 1e1, "position": [1e22, 5e-324, -0.0]}, {"time": 0.5, "position": [0, 0, 1]}])"),
        R"({"listener": {"events": [{"time": 0.5, "position": [1, 2, 3]}, {"time": 1, "face": [0, 0, -1]}]}})",
        "\xEF\xBB\xBF" + ring_like(),
        ring_like() + "  \n\t",
        R"([1, 2, 3])",
        R"("a scene")",
        "5",
        R"({"sources": {"0": 1}})",
    };
    for (const std::string& t : texts) {
        // The start of the text stands in for a name, which these cases lack; 160 characters keep
        // the long ring_like() texts out of the log.
        SCOPED_TRACE(t.substr(0, 160));
        const Outcome quick = outcome([&] { return parse_scene(t, "test.json", ".", Reading::quick_first); });
        const Outcome exact = outcome([&] { return parse_scene(t, "test.json", ".", Reading::exact_only); });
        // Being an ASSERT, this ends the whole test, so the texts after this one are not compared
        // in that run. A difference found by the EXPECT lines below lets the loop go on to the
        // next text.
        ASSERT_EQ(quick.index(), exact.index()) << describe(quick) << " / " << describe(exact);
        if (std::holds_alternative<Scene>(quick)) {
            EXPECT_EQ(std::get<Scene>(quick), std::get<Scene>(exact));
        } else {
            EXPECT_EQ(std::get<std::string>(quick), std::get<std::string>(exact));
        }
    }
}
