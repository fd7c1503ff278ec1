// Scene files: what a valid scene turns into, and the message of each kind
// of bad input; sound files as the module will get them.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "scene.h"
#include "sound.h"
#include "sound_file.h"
#include "synthesis.h"

namespace fs = std::filesystem;
using namespace render;

namespace {

// A scratch folder per test, removed afterwards.
class SceneFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A parameterised test's name holds a slash: one folder, not two.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        // The process id keeps test processes that run at the same time apart, and the test name
        // keeps the tests of one process apart. The name of the suite is not part of it, so two
        // tests on this fixture should not share a name.
        dir = fs::temp_directory_path() / ("z3d-render-scene-" + std::to_string(::getpid()) + "-" + name);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A sound file of interleaved 16-bit samples in any format libsndfile writes.
    fs::path write_sound(const std::string& name, int format, int channels, const std::vector<short>& samples) {
        // The name may hold subfolders, as in "scenes/sounds/one.wav", but those folders must
        // exist already: libsndfile creates the file, not the folders above it.
        const fs::path p = dir / name;
        SF_INFO info{};
        info.samplerate = 22050;
        info.channels = channels;
        info.format = format;
        SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
        // This is EXPECT and not ASSERT because a fatal assertion returns without a value, which
        // does not compile in a function that returns a path.
        EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
        // libsndfile counts frames, one sample for each channel: 200 samples in 2 channels are 100
        // frames. The division drops an incomplete last frame.
        const sf_count_t frames = static_cast<sf_count_t>(samples.size() / static_cast<size_t>(channels));
        // The submask leaves only the sample encoding, so the test holds whatever container the
        // format names. The integer encodings take the shorts as they are, and libsndfile converts
        // them to the width of the file.
        if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
            // Float files hold full scale as 1.0.
            std::vector<double> d(samples.begin(), samples.end());
            // The scaling is done here because libsndfile by default stores shorts in a float file
            // unscaled, 16384 as 16384.0. After the division 16384 is 0.5 and -32768 is -1.0.
            for (double& x : d) x /= 32768.0;
            sf_writef_double(f, d.data(), frames);
        } else {
            sf_writef_short(f, samples.data(), frames);
        }
        // Closing completes the header and writes out what is buffered, so it has to come before a
        // test reads the file back.
        sf_close(f);
        return p;
    }

    // The scene text comes from memory, so "test.json" is only the name that errors carry, while
    // dir is the folder from which relative sound paths are resolved.
    Scene parse(const std::string& json) { return parse_scene(json, "test.json", dir); }
    // Runs both steps, so a test of a bad scene need not know whether the parser or the loading of
    // the sounds raises the error.
    Scene parse_and_load(const std::string& json) {
        Scene s = parse(json);
        load_sounds(s);
        return s;
    }

    // Set by SetUp and deleted with its contents by TearDown, so nothing in it outlives the test.
    fs::path dir;
};

TEST_F(SceneFiles, ValidSceneBecomesCallsInTheModulesTerms) {
    // The listing is out of time order on purpose of the checks below: the event at 0.75 stands
    // before the one at 0.5, and the second source has neither a name nor a start.
    const Scene s = parse(R"({
      "duration": 3.5, "rate": 22050,
      "preferences": {"Maximum supported samples": 4, "Rear advance samples": 0},
      "listener": {"position": [1, 2, 3], "velocity": {"direction": [0, 0, 2], "speed": 50},
                   "events": [{"time": 1.0, "update_position": 0.25}]},
      "sources": [
        {"name": "a", "sound": {"type": "noise", "seed": 9, "duration": 0.5, "width": 8},
         "volume": 100, "playback_rate": 11025, "loop_count": 3, "offset": 0.1,
         "loop_block": {"start": 0.1, "end": 0.3}, "distances": {"max": 90, "min": 5},
         "velocity": [0, 0, -100], "reverb": {"Effect volume": 0.5},
         "start": 0.5, "stop": 1.0, "resume": 1.5, "end": 3.0,
         "events": [{"time": 0.75, "volume": 20}, {"time": 0.5, "action": "end"}]},
        {"sound": {"type": "chirp", "from": 100, "to": 900},
         "path": [{"time": 0, "position": [0, 0, 10]}, {"time": 2, "position": [0, 0, 30]}]}
      ]})");
    EXPECT_EQ(s.duration, 3.5);
    EXPECT_EQ(s.rate, 22050);
    EXPECT_EQ(s.max_samples, 4);
    EXPECT_EQ(s.rear_advance, 0);
    EXPECT_EQ(*s.listener.initial.position, (Vec3d{1, 2, 3}));
    // Fatal, because the next line reads the vector as the product that belongs to a velocity
    // given by direction and speed.
    ASSERT_TRUE(s.listener.initial.velocity->by_direction);
    // The direction is multiplied by the speed as it stands: [0, 0, 2] times 50 is 100. Were it
    // brought to length one first, the result would be 50.
    EXPECT_EQ(s.listener.initial.velocity->vector, (Vec3d{0, 0, 100}));
    EXPECT_EQ(s.listener.events.at(0).settings.update_position, 0.25);

    ASSERT_EQ(s.sources.size(), 2u);
    const Source& a = s.sources[0];
    EXPECT_EQ(a.sound.kind, SoundRecipe::Kind::noise);
    EXPECT_EQ(a.sound.width, 8);
    EXPECT_EQ(a.initial.volume, 100);
    EXPECT_EQ(a.initial.loop_count, 3);
    EXPECT_EQ(a.initial.distances->max, 90);
    EXPECT_EQ(a.initial.distances->third, 1.0); // the module's default for what is not given
    EXPECT_EQ(a.initial.reverb.effect_volume, 0.5);
    // Each reverb setting is optional by itself: giving the effect volume leaves the decay time
    // empty instead of filling in a default, unlike the third distance above.
    EXPECT_FALSE(a.initial.reverb.decay_time.has_value());
    // Actions and events in time order; at the same time the listed start
    // comes before the event's end.
    std::vector<std::pair<double, std::optional<Action>>> order;
    for (const Event& e : a.events) order.emplace_back(e.time, e.action);
    // The entry at 0.75 only changes the volume and so has no action. The four fields "start",
    // "stop", "resume" and "end" become events in the same list as the two written under "events",
    // six in total.
    const std::vector<std::pair<double, std::optional<Action>>> expected = {
        {0.5, Action::start}, {0.5, Action::end}, {0.75, std::nullopt},
        {1.0, Action::stop},  {1.5, Action::resume}, {3.0, Action::end}};
    EXPECT_EQ(order, expected);

    const Source& b = s.sources[1];
    // A source without a name is called by its place counted from one, so index 1 becomes "source
    // 2", while the pointers in error messages count from zero.
    EXPECT_EQ(b.name, "source 2");
    ASSERT_EQ(b.events.size(), 1u); // started at 0 when no start is given
    EXPECT_EQ(b.events[0].action, Action::start);
    Vec3d v;
    // Halfway between the keyframes at 0 s and 2 s, z is halfway from 10 to 30. The velocity is
    // the slope of that stretch, 20 units in 2 s. The last argument is an output this test does
    // not ask for.
    EXPECT_EQ(path_position(b.path, 1.0, &v, nullptr), (Vec3d{0, 0, 20}));
    EXPECT_EQ(v, (Vec3d{0, 0, 10})); // units per second, from the keyframes
    EXPECT_EQ(path_position(b.path, 5.0, &v, nullptr), (Vec3d{0, 0, 30}));
    EXPECT_EQ(v, (Vec3d{})); // resting after the last keyframe
}

// One bad scene and the error it must give. The place is compared whole, the problem only as a
// part of the message, so the expected text can leave out the rest of the wording.
struct BadScene {
    // Becomes the end of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    std::string json;
    std::string where;   // expected place
    std::string problem; // expected part of the problem
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadScene. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BadScene& c, std::ostream* os) { *os << c.json; }

// SceneFiles already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BadScenes : public SceneFiles, public ::testing::WithParamInterface<BadScene> {};

TEST_P(BadScenes, NameTheFileThePlaceAndTheProblem) {
    const BadScene& c = GetParam();
    // A folder with the name of a sound file: the path exists, so the case that uses it gets past
    // the check for a missing file and meets the one for a regular file.
    fs::create_directories(dir / "folder.wav");
    write_sound("stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, std::vector<short>(200, 8192));
    try {
        parse_and_load(c.json);
        // FAIL returns from the test and throws nothing by default, so the handler below sees only
        // errors of the scene. An exception of another type leaves the test and is reported by
        // GoogleTest as a failure.
        FAIL() << "accepted: " << c.json;
    } catch (const SceneError& e) {
        EXPECT_EQ(e.file(), "test.json");
        EXPECT_EQ(e.where(), c.where) << e.what();
        EXPECT_NE(e.problem().find(c.problem), std::string::npos) << e.what();
        // The full text must join the three parts in the order file, place, problem, with a colon
        // and a space between them.
        EXPECT_NE(std::string(e.what()).find("test.json: " + c.where + ": "), std::string::npos) << e.what();
    }
}

// Puts the given fields into the only source of a scene, so their pointers begin with /sources/0/.
// The text before the fields is 41 characters long, so they start at column 42; the columns
// expected below depend on it, and changing the prefix moves them.
std::string with_source(const std::string& fields) {
    return R"({"sources": [{"sound": {"type": "tone"}, )" + fields + "}]}";
}

// A place is a JSON pointer when the value was read but is not acceptable, and a line and column
// with the pointer in brackets when the text itself cannot be read. 1e999 is of the second sort,
// since it overflows a double. With 41 characters of prefix and 13 of "position": [ before it, it
// stands at column 55.
INSTANTIATE_TEST_SUITE_P(
    Scene, BadScenes,
    ::testing::Values(
        BadScene{"missing_file", R"({"sources": [{"sound": {"type": "file", "path": "nowhere.wav"}}]})",
                 "/sources/0/sound/path", "nowhere.wav does not exist"},
        BadScene{"not_a_regular_file", R"({"sources": [{"sound": {"type": "file", "path": "folder.wav"}}]})",
                 "/sources/0/sound/path", "is not a regular file"},
        BadScene{"multi_channel_file", R"({"sources": [{"sound": {"type": "file", "path": "stereo.wav"}}]})",
                 "/sources/0/sound/path", "has 2 channels; the module plays mono sounds only (add \"downmix\": true"},
        BadScene{"wrong_type", with_source(R"("volume": "loud")"), "/sources/0/volume",
                 "expected an integer, got a string"},
        BadScene{"wrong_vector", with_source(R"("position": [1, 2])"), "/sources/0/position",
                 "expected an array of three numbers"},
        BadScene{"unknown_key", R"({"listener": {"colour": "red"}})", "/listener/colour", "unknown key \"colour\""},
        BadScene{"unknown_sound_key", R"({"sources": [{"sound": {"type": "tone", "pitch": 3}}]})",
                 "/sources/0/sound/pitch", "unknown key \"pitch\""},
        BadScene{"negative_duration", R"({"duration": -2})", "/duration",
                 "\"duration\" is -2 s: times and durations must not be negative"},
        BadScene{"negative_start", with_source(R"("start": -0.5)"), "/sources/0/start", "\"start\" is -0.5 s"},
        BadScene{"negative_loop_end", with_source(R"("loop_block": {"end": -1})"), "/sources/0/loop_block/end",
                 "\"end\" is -1 s"},
        BadScene{"negative_fade", R"({"sources": [{"sound": {"type": "tone", "fade": -0.1}}]})",
                 "/sources/0/sound/fade", "\"fade\" is -0.1 s"},
        BadScene{"non_finite_number", with_source(R"("position": [1e999, 0, 0])"),
                 "line 1, column 55 (at /sources/0/position/0)", "not a finite number"},
        BadScene{"out_of_range", with_source(R"("volume": 128)"), "/sources/0/volume", "out of range (0 to 127)"},
        BadScene{"duplicate_key", R"({"duration": 2, "duration": 3})", "/duration",
                 "given twice"},
        BadScene{"syntax", "{\"duration\": 2,\n \"rate\" 44100}", "line 2, column 9 (at /rate)", "syntax error"},
        BadScene{"keyframes_out_of_order",
                 with_source(R"("path": [{"time": 1, "position": [0,0,0]}, {"time": 1, "position": [1,0,0]}])"),
                 "/sources/0/path/1/time", "keyframe times must increase"},
        BadScene{"path_and_position",
                 with_source(R"("position": [0,0,1], "path": [{"time": 0, "position": [0,0,0]}])"),
                 "/sources/0/position", "cannot be given together with \"path\""},
        BadScene{"offset_beyond_sound", with_source(R"("offset": 2.0)"), "/sources/0/offset",
                 "beyond the end of the sound"},
        BadScene{"aliasing_tone", R"({"sources": [{"sound": {"type": "tone", "frequency": 12000}}]})",
                 "/sources/0/sound/frequency", "half the rate"},
        // Events are read as the parser meets them; their messages are the same.
        BadScene{"event_key_twice", with_source(R"("events": [{"time": 1, "position": [0, 0, 1], "time": 2}])"),
                 "/sources/0/events/0/time", "the key \"time\" is given twice"},
        BadScene{"event_short_vector", with_source(R"("events": [{"time": 1, "position": [0, 0]}])"),
                 "/sources/0/events/0/position", "expected an array of three numbers"},
        BadScene{"event_vector_of_text", with_source(R"("events": [{"time": 1, "velocity": [0, "up", 0]}])"),
                 "/sources/0/events/0/velocity/1", "expected a number, got a string"},
        BadScene{"event_unknown_key", with_source(R"("events": [{"time": 1, "position": [0, 0, 1], "colour": 2}])"),
                 "/sources/0/events/0/colour", "unknown key \"colour\""},
        BadScene{"event_not_an_object", with_source(R"("events": [{"time": 1, "position": [0, 0, 1]}, 3])"),
                 "/sources/0/events/1", "expected an object, got a number"},
        // Moves before and between other elements keep every index.
        BadScene{"event_null_after_moves",
                 with_source(R"("events": [{"time": 1, "position": [0, 0, 1]}, {"time": 2, "velocity": [0, 0, 1]}, null])"),
                 "/sources/0/events/2", "expected an object, got null"},
        BadScene{"event_array_among_moves",
                 R"({"listener": {"events": [{"time": 1, "position": [0, 0, 1]}, {"time": 1, "up": [0, 1, 0]},
                     {"time": 2, "position": [0, 0, 2]}, [], {"time": 3, "position": [0, 0, 3]}]}})",
                 "/listener/events/3", "expected an object, got an array"},
        BadScene{"event_text_after_a_turned_move",
                 with_source(R"("events": [{"time": 1, "position": [0, 0, 1]}, {"time": 2, "position": [0, 0, 1],
                     "volume": 5}, {"time": 3, "position": [0, 0, 1]}, "x"])"),
                 "/sources/0/events/3", "expected an object, got a string"},
        BadScene{"event_without_setting", R"({"listener": {"events": [{"time": 1}]}})", "/listener/events/0",
                 "the event does nothing"},
        BadScene{"event_negative_time", R"({"listener": {"events": [{"time": -1, "position": [0, 0, 0]}]}})",
                 "/listener/events/0/time", "\"time\" is -1 s"},
        BadScene{"event_moves_a_path",
                 with_source(R"("path": [{"time": 0, "position": [0,0,0]}], "events": [{"time": 1, "velocity": [0, 0, 1]}])"),
                 "/sources/0/events/0/velocity", "cannot be changed on an object that follows a \"path\""},
        BadScene{"event_syntax", with_source(R"("events": [{"time": 1, "position": [0, 0 1]}])"),
                 "line 1, column 83 (at /sources/0/events/0/position/2)", "syntax error"},
        BadScene{"too_few_samples",
                 R"({"preferences": {"Maximum supported samples": 1}, "sources": [{"sound": {"type": "tone"}}, {"sound": {"type": "noise"}}]})",
                 "/preferences/Maximum supported samples", "too few for the scene's 2 sources"}),
    [](const ::testing::TestParamInfo<BadScene>& info) { return std::string(info.param.name); });

// Each syntax error at the line and column that Python's json module and
// jq give (columns in characters), and named for what it is.
TEST_F(SceneFiles, SyntaxErrorsAreFoundWherePythonsJsonModuleFindsThem) {
    // The problem is compared whole here, unlike in BadScene, so a change to the wording of a
    // syntax error must be made in this table too.
    struct Case {
        const char* what;
        std::string json;
        // The pointer in brackets is there only when the error lies below the top level; an error
        // in the outermost object or after it has just the line and column.
        std::string where;
        std::string problem;
    };
    // Texts with a NUL inside give their length, 33 and 17, because a std::string built from a
    // bare literal ends at the first NUL. A trailing comma is reported at the bracket after it,
    // not at the comma. In the case with characters of several bytes, the 'x' is at column 60
    // counted in characters; counted in bytes it would be 63, as the two characters take 2 and 3
    // bytes.
    const std::vector<Case> cases = {
        {"trailing comma in an object", R"({"duration": 2, "sources": [],})", "line 1, column 31",
         "syntax error: trailing comma before '}': JSON allows no comma after the last element"},
        {"trailing comma in an array", "{\"sources\": [{\"sound\": {\"type\": \"tone\"}},\n  ]}",
         "line 2, column 3 (at /sources/1)",
         "syntax error: trailing comma before ']': JSON allows no comma after the last element"},
        {"line comment", "{\n  // how long\n  \"duration\": 2}", "line 2, column 3",
         "syntax error: a comment is not allowed in JSON (an object may carry a \"comment\" string)"},
        {"block comment", R"({"duration": /* s */ 2})", "line 1, column 14 (at /duration)",
         "syntax error: a comment is not allowed in JSON (an object may carry a \"comment\" string)"},
        {"NUL after the document", std::string("{\"duration\":1,\"sources\":[]}\0{\"x\":", 33), "line 1, column 28",
         "syntax error: a NUL byte after the end of the document"},
        {"NUL where a value is due", std::string("{\"duration\": \0 1}", 17), "line 1, column 14 (at /duration)",
         "syntax error while parsing value - unexpected NUL byte; expected '[', '{', or a literal"},
        {"a second document", R"({"duration": 1} {})", "line 1, column 17",
         "syntax error: '{' after the end of the document"},
        {"after characters of several bytes",
         "{\"sources\": [{\"name\": \"caf\u00e9 \u2603\", \"sound\": {\"type\": \"tone\"}} x]}",
         "line 1, column 60 (at /sources/1)", "syntax error while parsing array - unexpected 'x'; expected ']'"},
        {"control character", "{\"sources\": [{\"name\": \"a\x1b[31m\", \"sound\": {\"type\": \"tone\"}}]}",
         "line 1, column 25 (at /sources/0/name)",
         "syntax error while parsing value - invalid string: control character U+001B (ESC) must be escaped to \\u001B"},
        {"unterminated string", R"({"duration": 1, "rate": "44100})", "line 1, column 25 (at /rate)",
         "syntax error while parsing value - the string that begins here has no closing quote"},
        {"unclosed object", R"({"duration": 1)", "line 1, column 15",
         "syntax error while parsing object - unexpected end of input; expected '}'"},
        {"misspelt literal", R"({"listener": {"auto_update": tru}})", "line 1, column 30 (at /listener/auto_update)",
         "syntax error while parsing value - invalid literal 'tru}'"},
        {"missing colon", "{\"duration\": 2,\n \"rate\" 44100}", "line 2, column 9 (at /rate)",
         "syntax error while parsing object separator - unexpected number literal; expected ':'"},
        {"unknown escape", R"({"sources": [{"name": "a\qb"}]})", "line 1, column 25 (at /sources/0/name)",
         "syntax error while parsing value - invalid string: forbidden character after backslash"},
        {"point without digits", R"({"duration": 1.})", "line 1, column 15 (at /duration)",
         "syntax error while parsing value - invalid number; expected digit after '.'"},
        {"single quotes", "{'duration': 1}", "line 1, column 2",
         "syntax error while parsing object key - unexpected \"'\"; expected string literal"},
        {"bytes that are not UTF-8", "{\"sources\": [{\"name\": \"\xff\"}]}", "line 1, column 24 (at /sources/0/name)",
         "syntax error while parsing value - invalid string: byte \\xFF is not UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // Parsing alone is enough: these errors lie in the text, so no sound is loaded.
            parse(c.json);
            // Ends the whole test, so the cases after an accepted text are not tried. A wrong
            // place or problem, checked with EXPECT, lets the loop go on.
            FAIL() << "accepted";
        } catch (const SceneError& e) {
            EXPECT_EQ(e.where(), c.where);
            EXPECT_EQ(e.problem(), c.problem);
        }
    }
}

// Keys and words of the scene in a message: escaped, and a long one (or a
// pointer through it) cut in the middle.
TEST_F(SceneFiles, TextOfTheSceneIsShownPrintableAndShort) {
    // Far longer than what a message shows, so both the quoted key and the pointer through it have
    // to be cut.
    const std::string key(100000, 'k');
    struct Case {
        const char* what;
        std::string json;
        std::string where;
        std::string problem_begins;
    };
    // The pointer is cut to 160 characters: "/listener/" and 70 k make 80, then the ellipsis, then
    // 79 k. The quoted key is cut to 64: 32, the ellipsis and 31. The control characters arrive as
    // JSON escapes, so the text is valid JSON and the error is the unknown key; they must be
    // escaped again when shown.
    const std::vector<Case> cases = {
        {"control characters in a key", R"({"listener": {"col\u001b[31mour\u009b": 1}})", "/listener/col\\x1B[31mour\\u009B",
         "unknown key \"col\\x1B[31mour\\u009B\" (expected one of: "},
        {"a long key", R"({"listener": {")" + key + R"(": 1}})",
         "/listener/" + std::string(70, 'k') + "\u2026" + std::string(79, 'k'),
         "unknown key \"" + std::string(32, 'k') + "\u2026" + std::string(31, 'k') + "\" (expected one of: "},
        {"a new line in a word", R"({"sources": [{"sound": {"type": "fi\nle"}}]})", "/sources/0/sound/type",
         "unknown sound type \"fi\\nle\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parse(c.json);
            FAIL() << "accepted";
        } catch (const SceneError& e) {
            EXPECT_EQ(e.where(), c.where);
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for a prefix. The list of expected keys that follows is left out of the comparison.
            EXPECT_EQ(e.problem().rfind(c.problem_begins, 0), 0u) << e.problem();
        }
    }
}

// A text nested deeper than a scene ever is stops where it goes too deep,
// however deep it goes: no reading follows it down.
TEST_F(SceneFiles, DeepNestingIsRefusedWhereItGoesTooDeep) {
    struct Case {
        const char* what;
        std::string json;
        std::string where_begins;
        bool cut; // the pointer is too long to be shown whole
    };
    // A reader that calls itself for each level would need 200000 nested calls for this text and
    // could run out of stack.
    const std::string deep(200000, '[');
    // The error is at the bracket that opens level 65. In the event, four levels are open before
    // the deep text begins at column 53, so its 61st bracket is the one, at column 113. On the
    // second line one level is open and the text starts at column 1, which gives the 64th bracket
    // and column 64. In the comment it starts at column 13, which gives column 76.
    const std::vector<Case> cases = {
        {"in an event", with_source("\"events\": [" + deep + std::string(200000, ']') + "]"),
         "line 1, column 113 (at /sources/0/events/0/0/", true},
        {"unclosed, on the second line", "{\"listener\":\n" + deep, "line 2, column 64 (at /listener/0/0/", false},
        {"in a comment", "{\"comment\": " + deep, "line 1, column 76 (at /comment/0/0/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parse(c.json);
            FAIL() << "accepted";
        } catch (const SceneError& e) {
            EXPECT_EQ(e.where().rfind(c.where_begins, 0), 0u) << e.where();
            // Checks both ways: the ellipsis must stand between whole "/0" steps when the pointer
            // is cut, and must be absent when it is not.
            EXPECT_EQ(e.where().find("/0/0\u2026/0/0") != std::string::npos, c.cut) << e.where();
            // Cutting the pointer must not take away the bracket that closes it.
            EXPECT_EQ(e.where().back(), ')') << e.where();
            EXPECT_EQ(e.problem(), "nested more than 64 levels deep: a scene needs far fewer, and deeper values are not read");
        }
    }
}

TEST_F(SceneFiles, MissingSceneFileIsNamed) {
    try {
        // Unlike parse, this opens the scene from disk, so the file named in the error is the full
        // path that was passed in.
        load_scene(dir / "absent.json");
        FAIL();
    } catch (const SceneError& e) {
        EXPECT_EQ(e.file(), (dir / "absent.json").string());
        EXPECT_EQ(e.problem(), "no such file");
    }
}

TEST_F(SceneFiles, RelativeSoundPathsResolveAgainstTheScenesFolder) {
    // The sound lies below the folder of the scene and not directly in dir, so a path resolved
    // from the working directory or from dir would not find it.
    fs::create_directories(dir / "scenes" / "sounds");
    write_sound("scenes/sounds/one.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, std::vector<short>(100, 16384));
    {
        // The stream is a temporary, destroyed at the end of the statement. That flushes and
        // closes the file before load_scene reads it.
        std::ofstream(dir / "scenes" / "s.json") << R"({"sources": [{"sound": {"type": "file", "path": "sounds/one.wav"}}]})";
    }
    const Scene s = load_scene(dir / "scenes" / "s.json");
    EXPECT_EQ(s.sources.at(0).sound.path, dir / "scenes" / "sounds" / "one.wav");
    // The samples are there without a call to load_sounds, so load_scene does both steps.
    EXPECT_EQ(s.sources.at(0).pcm.frames(), 100u);
}

TEST_F(SceneFiles, SoundFilesKeepEightAndSixteenBitsAndWidenTheRest) {
    // Values that every width holds exactly (8-bit files keep the high byte).
    const std::vector<short> v = {0, 16384, -16384, 8192, -32768, 32512, 256, -256};
    struct Case {
        const char* file;
        int format;
        int width;
    };
    // Both 8-bit encodings must come out as 8 bits, and 16-bit, 24-bit and float files as 16 bits.
    for (const Case c : {Case{"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8},
                         Case{"s8.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 8},
                         Case{"s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16},
                         Case{"s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 16},
                         Case{"f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16}}) {
        SCOPED_TRACE(c.file);
        // The recipe is filled in by hand, so the reader is tested without the parser; the path is
        // already absolute and needs no resolving.
        SoundRecipe recipe;
        recipe.kind = SoundRecipe::Kind::file;
        recipe.path = write_sound(c.file, c.format, 1, v);
        const Pcm pcm = read_sound_file(recipe, "test.json");
        EXPECT_EQ(pcm.width, c.width);
        EXPECT_EQ(pcm.rate, 22050);
        ASSERT_EQ(pcm.frames(), v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            if (c.width == 8) {
                // 8-bit samples are unsigned around 128, also those from the signed AIFF file:
                // -32768 becomes 0, -256 becomes 127 and 32512 becomes 255. The values are
                // multiples of 256, so the division is exact for negative ones too.
                EXPECT_EQ(pcm.bytes()[i], 128 + v[i] / 256) << i;
            } else {
                // 16-bit samples lie low byte first whatever the machine's own order: 16384 is
                // 0x4000, the bytes 0x00 and 0x40. The cast to int16_t brings back the sign.
                const int16_t s = static_cast<int16_t>(pcm.bytes()[2 * i] | (pcm.bytes()[2 * i + 1] << 8));
                EXPECT_EQ(s, v[i]) << i;
            }
        }
    }
}

TEST_F(SceneFiles, FloatFileHoldingNaNIsRefusedAtItsFrame) {
    // The file is written here and not by write_sound, whose samples are shorts and cannot hold a
    // NaN.
    const fs::path p = dir / "nan.wav";
    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> samples(100, 0.25f);
    // With one channel the sample index is the frame index, counted from zero, and it is the
    // number the message must give.
    samples[57] = std::numeric_limits<float>::quiet_NaN();
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
    try {
        parse_and_load(R"({"sources": [{"sound": {"type": "file", "path": "nan.wav"}}]})");
        FAIL() << "accepted";
    } catch (const SceneError& e) {
        EXPECT_EQ(e.where(), "/sources/0/sound/path");
        EXPECT_NE(e.problem().find("not a number at frame 57"), std::string::npos) << e.what();
    }
}

// A file that several sources play is read once for each way it is read,
// however its path is written; each source still has its own checks.
TEST_F(SceneFiles, SourcesPlayingOneFileShareOneReadingOfIt) {
    write_sound("mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, std::vector<short>(100, 8192));
    write_sound("stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, std::vector<short>(200, 8192));
    // A link has another file name, so comparing paths as text, even tidied ones, would not show
    // that it leads to the same file.
    fs::create_symlink(dir / "mono.wav", dir / "link.wav");
    // Builds one source as JSON; downmix is written out even when false, so the two ways of
    // reading differ only in its value.
    const auto file = [](const char* path, bool downmix) {
        return std::string(R"({"sound": {"type": "file", "path": ")") + path + R"(", "downmix": )" +
               (downmix ? "true" : "false") + "}}";
    };
    // By index: 0, 1 and 2 are the mono file under three spellings, 3 and 4 the stereo file
    // downmixed, and 5 the mono file read with downmix.
    const Scene s = parse_and_load("{\"sources\": [" + file("mono.wav", false) + ", " + file("./mono.wav", false) + ", " +
                                   file("link.wav", false) + ", " + file("stereo.wav", true) + ", " +
                                   file("stereo.wav", true) + ", " + file("mono.wav", true) + "]}");
    // Compares the addresses of the sample buffers and not their contents, since two separate
    // readings of one file would hold equal bytes. The raw pointers stay valid while s holds the
    // buffers.
    std::vector<const std::vector<uint8_t>*> held;
    for (const Source& source : s.sources) held.push_back(source.pcm.held.get());
    ASSERT_NE(held[0], nullptr);
    EXPECT_EQ(held[1], held[0]);
    EXPECT_EQ(held[2], held[0]);
    EXPECT_EQ(held[4], held[3]);
    EXPECT_NE(held[3], held[0]);
    EXPECT_NE(held[5], held[0]); // read another way
    // The average of a single channel is that channel, so the separate reading still has equal
    // samples.
    EXPECT_EQ(s.sources[5].pcm, s.sources[0].pcm);

    try {
        // The file holds 100 frames at 22050 Hz, under 5 ms, so an offset of 1 s is past its end.
        // The first source plays the same file without an offset and passes, so the error must
        // come from the second one's own check.
        parse_and_load("{\"sources\": [" + file("mono.wav", false) +
                       R"(, {"sound": {"type": "file", "path": "mono.wav"}, "offset": 1}]})");
        FAIL() << "accepted";
    } catch (const SceneError& e) {
        EXPECT_EQ(e.where(), "/sources/1/offset");
    }
}

TEST_F(SceneFiles, DownmixAveragesTheChannels) {
    // Three frames of two channels: 16384 and 0 average to 8192, -16384 and -8192 to -12288. The
    // last pair adds up to 65534, which does not fit in 16 bits, so the sum needs a wider type
    // than the samples.
    write_sound("stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, {16384, 0, -16384, -8192, 32767, 32767});
    const Scene s = parse_and_load(R"({"sources": [{"sound": {"type": "file", "path": "stereo.wav", "downmix": true}}]})");
    const Pcm& pcm = s.sources.at(0).pcm;
    ASSERT_EQ(pcm.frames(), 3u);
    auto at = [&](size_t i) { return static_cast<int16_t>(pcm.bytes()[2 * i] | (pcm.bytes()[2 * i + 1] << 8)); };
    EXPECT_EQ(at(0), 8192);
    EXPECT_EQ(at(1), -12288);
    EXPECT_EQ(at(2), 32767);
}

TEST(SceneDocument, CompleteExampleIsAValidScene) {
    std::ifstream in(std::string(Z3D_DOCS_DIR) + "/scene.md");
    // The extra brackets around the first iterator keep this from being read as the declaration of
    // a function. If the document cannot be opened the string is empty, and the search for the
    // heading fails below.
    const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t section = doc.find("## A complete example");
    ASSERT_NE(section, std::string::npos);
    // The search starts at the heading, so JSON blocks earlier in the document are passed over.
    const size_t begin = doc.find("```json\n", section);
    ASSERT_NE(begin, std::string::npos);
    // 8 is the length of the opening fence with its newline. Skipping it keeps the search from
    // finding the opening fence again, and the same 8 comes off the length of the text below.
    const size_t end = doc.find("```", begin + 8);
    Scene s = parse_scene(doc.substr(begin + 8, end - begin - 8), "scene.md", ".");
    load_sounds(s);
    EXPECT_EQ(s.sources.size(), 2u);
}

TEST(Sound, ByteOffsetLiesOnAWholeFrameInsideTheData) {
    Pcm pcm;
    pcm.held = std::make_shared<const std::vector<uint8_t>>(2 * 22050, 0); // one second of 16-bit sound at 22050 Hz
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Half a second is 11025 frames of 2 bytes. An offset of 0.6 frames rounds to frame 1, byte 2,
    // where cutting off would give 0. Negative times and NaN go to the start, and times past the
    // end, infinity included, go to the end of the data at 44100.
    const std::vector<std::pair<double, uint32_t>> cases = {
        {0.5, 22050}, {1.0 / 22050 * 0.6, 2}, {-1.0, 0}, {nan, 0}, {99.0, 44100}, {INFINITY, 44100}};
    for (const auto& [seconds, bytes] : cases) {
        EXPECT_EQ(byte_offset(pcm, seconds), bytes) << seconds;
    }
}

// The formulas of each kind of sound, sample by sample and rounded by
// std::lround: what synthesize makes, however it goes about it, is these bytes.
std::vector<uint8_t> plain_synthesis(const SoundRecipe& r) {
    // The length comes from the module itself, so this function checks the samples but not the
    // number of frames.
    const size_t frames = synthesized_frames(r);
    uint64_t state = r.seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    // Shifts and exclusive-ors turn zero into zero, so a state of zero would repeat for the whole
    // sound.
    if (state == 0) state = 1;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < frames; ++i) {
        // Computed anew from the frame index, so no rounding error adds up along the sound.
        const double t = static_cast<double>(i) / r.rate;
        double x = 0.0;
        if (r.kind == SoundRecipe::Kind::noise) {
            // One step of the generator for each frame. Every state depends on the one before, so
            // code that makes several frames at once must still give the numbers in this order.
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            // The shift keeps the top 53 bits, which a double holds exactly. The divisor is 2 to
            // the 53rd, so the result runs from -1 up to just below 1, and a kept value of 2 to
            // the 52nd gives 0.
            x = static_cast<double>((state * 0x2545F4914F6CDD1Dull) >> 11) * (2.0 / 9007199254740992.0) - 1.0;
        } else if (r.kind == SoundRecipe::Kind::tone) {
            x = std::sin(2.0 * M_PI * r.frequency * t);
        } else {
            // The bracket is the integral of a frequency that moves evenly from r.from to r.to.
            // From 20 to 450 Hz, the pitch halfway through is 235 Hz. Multiplying the current
            // frequency by t instead would sweep twice as far.
            x = std::sin(2.0 * M_PI * (r.from * t + (r.to - r.from) * t * t / (2.0 * r.duration)));
        }
        double envelope = 1.0;
        const double fade_frames = r.fade * r.rate;
        // A fade shorter than one frame is left out, which also avoids dividing by zero when there
        // is none.
        if (fade_frames >= 1.0) {
            // Rises from 0 at the first frame and falls to 0 at the last. A fade of 0.25 s at 1000
            // Hz is 250 frames, so frame 125 of a long enough sound is at one half. In a sound
            // shorter than two fades the smaller slope wins and full level may not be reached.
            envelope = std::min({1.0, static_cast<double>(i) / fade_frames,
                                 static_cast<double>(frames - 1 - i) / fade_frames});
        }
        // Clamped before scaling, so an amplitude above 1 flattens the peaks instead of wrapping
        // round in the integer.
        const double v = std::clamp(x * r.amplitude * envelope, -1.0, 1.0);
        if (r.width == 8) {
            // Scaling by 127 around 128 gives bytes from 1 to 255, the same distance up and down;
            // 0 does not occur.
            out.push_back(static_cast<uint8_t>(std::lround(v * 127.0) + 128));
        } else {
            // Converted to unsigned first, so that a negative sample is split by its bit pattern:
            // -1 becomes 0xFFFF, the bytes 0xFF and 0xFF. The low byte is stored first.
            const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767.0)));
            out.push_back(static_cast<uint8_t>(u & 0xFF));
            out.push_back(static_cast<uint8_t>(u >> 8));
        }
    }
    return out;
}

TEST(Synthesis, SamplesAreTheFormulasRoundedHalfAwayFromZero) {
    using K = SoundRecipe::Kind;
    struct Case {
        K kind;
        int32_t width;
        double duration; // at 1000 Hz: frames that are no multiple of the blocks made together
        double amplitude;
        double fade;
    };
    // At 1000 Hz the durations are frame counts in thousandths: 1, 3 and 5 frames for very short
    // sounds, 1031 or 2049 for long ones. Both widths occur with each kind, with and without a
    // fade.
    const Case cases[] = {{K::noise, 16, 0.001, 1.0, 0.0},  {K::noise, 16, 0.003, 1.0, 0.0},
                          {K::noise, 8, 0.005, 0.7, 0.0},   {K::noise, 16, 1.031, 1.0, 0.0},
                          {K::noise, 8, 2.049, 1.0, 0.3},   {K::noise, 16, 0.517, 0.123, 0.25},
                          {K::tone, 16, 1.013, 1.0, 0.0},   {K::tone, 8, 0.999, 0.5, 0.1},
                          {K::chirp, 16, 0.777, 0.9, 0.2},  {K::chirp, 8, 1.5, 1.0, 0.0}};
    for (const Case& c : cases) {
        SoundRecipe r;
        r.kind = c.kind;
        r.width = c.width;
        r.rate = 1000;
        r.duration = c.duration;
        r.amplitude = c.amplitude;
        r.fade = c.fade;
        // The fields from here on are set for every kind, though a kind reads only its own. The
        // frequencies stay below 500 Hz, half the rate.
        r.seed = 11;
        r.frequency = 123.0;
        r.from = 20.0;
        r.to = 450.0;
        SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + "/" + std::to_string(c.width) + "/" +
                     std::to_string(c.duration));
        const std::vector<uint8_t> expected = plain_synthesis(r);
        // Every way this processor can make it.
        for (const render::SynthesisPath path : render::synthesis_paths()) {
            SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)));
            // synthesize takes only the recipe, so the chosen path is state kept outside it and
            // holds for later calls until it is set again.
            render::use_synthesis_path(path);
            const Pcm pcm = synthesize(r);
            ASSERT_EQ(pcm.bytes().size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                // Stops at the first wrong byte, since one slip in the noise generator would make
                // nearly all later bytes differ too.
                ASSERT_EQ(pcm.bytes()[i], expected[i]) << "byte " << i;
            }
        }
        render::use_synthesis_path(render::SynthesisPath::avx512); // the best there is again
    }
}

TEST(Synthesis, SoundsAreDeterministicAndWhatTheyClaim) {
    SoundRecipe noise;
    noise.kind = SoundRecipe::Kind::noise;
    noise.duration = 0.1;
    SoundRecipe other = noise;
    other.seed = 2;
    // Two separate calls with the same recipe must agree, so no generator state may carry over
    // from one sound to the next; the line after shows that the seed does matter.
    EXPECT_EQ(synthesize(noise).bytes(), synthesize(noise).bytes());
    EXPECT_NE(synthesize(noise).bytes(), synthesize(other).bytes());

    // A tone of 441 Hz at 22050 Hz: 50 samples a period, 8-bit centred on 0x80.
    SoundRecipe tone;
    tone.frequency = 441.0;
    tone.width = 8;
    tone.amplitude = 1.0;
    tone.fade = 0.0;
    tone.duration = 0.01;
    const Pcm pcm = synthesize(tone);
    // 0.01 s at 22050 Hz is 220.5 frames, and the half is rounded up.
    ASSERT_EQ(pcm.frames(), 221u);
    EXPECT_EQ(pcm.bytes()[0], 128);
    // The crest lies at 12.5 samples, between two frames. Sample 12 is at 0.998 of full scale,
    // which times 127 rounds to 127 and gives 255; sample 37 mirrors it below 128 and gives 1.
    EXPECT_EQ(pcm.bytes()[12], 255);  // near the crest, a quarter period in
    EXPECT_EQ(pcm.bytes()[25], 128);  // half a period
    EXPECT_EQ(pcm.bytes()[37], 1);    // near the trough
}

} // namespace
