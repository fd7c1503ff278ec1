// The quick pass over a scene text on its own: what it takes it builds
// exactly as nlohmann's SAX parser does (the same document, the same
// elements handed on, the same moves), and what it cannot vouch for it
// refuses, so that the exact pass reads it again.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "demo.h"
#include "document_builder.h"
#include "quick_document.h"

using namespace render;
using namespace render::scene_document;

namespace {

// Where the build has no simdjson (the cross builds), every text takes the
// exact pass: there is no quick one to test.
constexpr const char* kNoQuickPass = "this build has no simdjson: every text takes the exact pass";

// Keeps what the builder hands on: each element as its text, and the moves.
class Recorder final : public EventSink {
public:
    Entries& entries_of(bool listener, size_t source) override { return entries_[{listener, source}]; }
    void entry(const json& e, const std::string& array_ptr, uint32_t index, bool, Entries&) const override {
        handed_.push_back(array_ptr + "/" + std::to_string(index) + " " + e.dump());
    }
    void restart() override {
        entries_.clear();
        handed_.clear();
    }

    std::vector<std::pair<std::pair<bool, size_t>, std::vector<Move>>> moves() const {
        std::vector<std::pair<std::pair<bool, size_t>, std::vector<Move>>> out;
        for (const auto& [owner, e] : entries_) out.emplace_back(owner, e.moves);
        return out;
    }
    const std::vector<std::string>& handed() const { return handed_; }

private:
    std::map<std::pair<bool, size_t>, Entries> entries_;
    mutable std::vector<std::string> handed_;
};

struct Pass {
    bool read = false;
    json document;
    Recorder sink;
};

// With room past the end, as a scene file is read.
void read_quick(const std::string& text, Pass& r) {
    std::string held = text;
    held.reserve(held.size() + SCENE_TEXT_ROOM);
    Builder b(r.sink);
    r.read = read_quickly(held, held.capacity(), b);
    if (r.read) r.document = std::move(b.document);
}

void read_exact(const std::string& text, Pass& r) {
    Builder b(r.sink);
    r.read = json::sax_parse(text, &b);
    if (r.read) r.document = std::move(b.document);
}

std::string with_source(const std::string& fields) {
    return R"({"sources": [{"sound": {"type": "tone"}, )" + fields + "}]}";
}

std::string moves(int n) {
    std::string s = R"({"listener": {"events": [)";
    for (int i = 0; i < n; ++i) {
        s += std::string(i ? ", " : "") + "{\"time\": " + std::to_string(i) + ".5, \"position\": [" + std::to_string(i) +
             ", -0, 1e-3], \"velocity\": [0.25, " + std::to_string(-i) + ", 0]}";
        if (i % 5 == 2) s += R"(, {"time": 1, "volume": 3})";
    }
    return s + "]}}";
}

// The moves' bits, so that 0 and -0 count as different.
std::vector<std::string> move_bits(const Recorder& sink) {
    std::vector<std::string> out;
    for (const auto& [owner, moves] : sink.moves()) {
        for (const Move& m : moves) {
            std::string bits(reinterpret_cast<const char*>(&m.time), sizeof m.time);
            bits.append(reinterpret_cast<const char*>(m.position), sizeof m.position);
            bits.append(reinterpret_cast<const char*>(m.velocity_per_ms), sizeof m.velocity_per_ms);
            out.push_back((owner.first ? "listener " : "source " + std::to_string(owner.second)) + " " +
                          std::to_string(m.index) + (m.has_position ? " p " : " - ") + (m.has_velocity ? "v " : "- ") + bits);
        }
    }
    return out;
}

} // namespace

// Texts the quick pass takes itself, every kind of value among them.
TEST(QuickReading, TakesValidTextsAndBuildsWhatTheExactPassBuilds) {
    if (!quick_document_available()) GTEST_SKIP() << kNoQuickPass;
    const std::string texts[] = {
        std::string(demo_scene_json()),
        moves(40),
        "\xEF\xBB\xBF" + moves(3),
        moves(2) + " \n\t\r",
        " \n" + moves(2),
        with_source(R"("volume": -0, "name": "", "loop_count": 0, "comment": null, "x": [true, false, null, [], {}])"),
        with_source(R"("seed": [9223372036854775807, 9223372036854775808, 9999999999999999999, -999999999999999999, -0, 0])"),
        with_source(R"("p": [-0.0, -0e0, 0.0, 1E2, 1e+2, 1e-2, 4.9e-324, 1e-400, 1.5e308, 0.1234567890123456])"),
        with_source(R"("name": "caf\u00e9 ünï \"q\" \\ \/ \ud83c\udfb5 \t", "col\u006fur": "a/b~c")"),
        with_source(R"("events": [{"time": 1, "position": [0, 0, 1], "volume": 3}, {"velocity": [1, 2, 3], "time": 2}])"),
        with_source(R"("events": [{"time": 1, "position": [0, {"a": 1}, 1]}, {"time": 1, "position": [0, 0, 1, 2]}])"),
        // A move's keys written with escapes, or almost a move's keys.
        with_source(R"("events": [{"ti\u006de": 1, "p\u006fsition": [0, 0, 1]}, {"time\u0000": 1, "position": [0, 0, 1]},)"
                    R"( {"tim": 1, "positions": [0, 0, 1]}, {"time": 2, "velocity": [0, 0, 1], "Time": 3}])"),
        R"([1, "two", [3], {"four": 4}])",
        R"({})",
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t.substr(0, 160));
        Pass quick, exact;
        read_quick(t, quick);
        read_exact(t, exact);
        ASSERT_TRUE(exact.read);
        ASSERT_TRUE(quick.read);
        EXPECT_EQ(quick.document, exact.document);
        EXPECT_EQ(quick.sink.handed(), exact.sink.handed());
        EXPECT_EQ(quick.sink.moves(), exact.sink.moves());
    }
}

// The moves of an events array are read from their text in one piece;
// anything a move's shape does not foresee is read as any other element.
// Either way the builder keeps what the exact pass keeps, to the bit.
TEST(QuickReading, ReadsMovesFromTheirTextAsTheExactPassDoes) {
    if (!quick_document_available()) GTEST_SKIP() << kNoQuickPass;
    // An array of mostly other events, moves among them and after them.
    std::string mostly_others;
    for (int i = 0; i < 40; ++i) {
        mostly_others += std::string(i ? ", " : "") + (i % 5 == 4 ? "{\"time\": 1, \"position\": [1, -0, 3]}" : "{\"time\": 1, \"volume\": 3}");
    }
    mostly_others += R"(, {"time": 1, "position": [1, 2, 3]}, {"time": 2, "position": [1, 2, 3], "x": 1})";
    const std::string events[] = {
        mostly_others,
        // Keys in other orders, a key twice, keys that are almost a move's.
        R"({"position": [1, 2, 3], "time": 1}, {"velocity": [1, 2, 3], "position": [4, 5, 6], "time": 2})",
        R"({"time": 1, "velocity": [1, 2, 3], "position": [4, 5, 6]}, {"time": 1, "velocity": [1, 2, 3]})",
        R"({"time": 1, "position": [1, 2, 3], "position": [4, 5, 6]}, {"time": 2, "position": [0, 0, 1]})",
        R"({"time": 1, "time": 2, "position": [1, 2, 3]})",
        R"({"time": 1, "position": [1, 2, 3], "velocity": [1, 2, 3], "velocity": [1, 2, 3]})",
        R"({"time": 1}, {"time": 1, "position": [1, 2, 3], "Position": [1, 2, 3]}, {"time ": 1, "position": [1, 2, 3]})",
        // Another kind of value where a number is expected, or a vector of
        // another length.
        R"({"time": "1", "position": [1, 2, 3]}, {"time": 1, "position": [1, "2", 3]}, {"time": 1, "position": [1, 2, 3]})",
        R"({"time": null, "position": [1, 2, 3]}, {"time": 1, "position": [true, 2, 3]}, {"time": 1, "position": null})",
        R"({"time": [1], "position": [1, 2, 3]}, {"time": 1, "position": [[1], 2, 3]}, {"time": 1, "velocity": {"x": 1}})",
        R"({"time": 1, "position": [1, 2]}, {"time": 1, "position": [1, 2, 3, 4]}, {"time": 1, "position": []})",
        // Integers, the zeros of either sign, powers of ten at the edge of
        // exact reading and past it, digits up to where it stops.
        R"({"time": 0, "position": [-0, -0.0, 0.0], "velocity": [-0e0, 0e-5, -0E+3]})",
        R"({"time": 3600, "position": [999999999, -999999999, 1000000000], "velocity": [-1000000000, 7, -12]})",
        R"({"time": 1e1, "position": [1e22, 1e-22, 1E+8], "velocity": [5e-23, 123e-24, 9007199254740993e-8]})",
        R"({"time": 0.5, "position": [1e23, 1e-23, 1e400], "velocity": [0, 0, 0]})",
        R"({"time": 0.5, "position": [0e999, -0e-9999, 1e0], "velocity": [0, 0, 0]})",
        R"({"time": 2.5, "position": [0.12345678901234567, 12345678.9012345678, 9007199254740992e-8]})",
        R"({"time": 2.5, "position": [9007199254740993e-8, 123456789.123456789, 0.0000000000000001]})",
        R"({"time": 2.5, "position": [1.0000000000000001, 1234567890123456e-8, 0.3]})",
        R"({"time": 0.1, "position": [49.90134, 0, 3.13953], "velocity": [-1.97262, 0, 31.35393]})",
        // Values out of a move's range: events that the reading refuses.
        R"({"time": -1, "position": [1, 2, 3]}, {"time": 3600.5, "position": [1, 2, 3]}, {"time": -0.0, "velocity": [1, 2, 3]})",
        R"({"time": 1, "position": [1e9, -1e9, 1.0000001e9]}, {"time": 1, "velocity": [2e9, 0, 0]})",
        // Nested members, other events among the moves, white space of
        // every kind JSON allows where it allows it.
        R"({"time": 1, "position": [1, 2, 3], "x": {"time": 1, "position": [1, 2, 3]}}, {"time": 2, "position": [0, 0, 1]})",
        R"({"time": 1, "volume": 3}, {"time": 1.5, "position": [1, 2, 3]}, {"time": 2, "action": "stop", "reverb": {"level": 0.5}})",
        R"({"time": 1, "position": [1, 2, 3], "comment": "x"}, {"time": 3, "position": [1, 2, 3]}, {"comment": "}]", "time": 4})",
        "{ \"time\"\t:\n1 ,\r\"position\" : [ 1 ,2\n,\t3 ] , \"velocity\":[1,2,3]\n}\n,{\"time\":2,\"velocity\":[0,0,1]}",
        R"({"time": 1, "position": [1, 2, 3]}, 5, "x", [1], null, {"time": 2, "position": [1, 2, 3]})",
    };
    for (const std::string& e : events) {
        for (const std::string& t : {with_source(R"("events": [)" + e + "]"), R"({"listener": {"events": [)" + e + "]}}"}) {
            SCOPED_TRACE(t);
            Pass quick, exact;
            read_quick(t, quick);
            read_exact(t, exact);
            // A key given twice is refused by both.
            ASSERT_EQ(quick.read, exact.read);
            if (!exact.read) continue;
            EXPECT_EQ(quick.document, exact.document);
            EXPECT_EQ(quick.sink.handed(), exact.sink.handed());
            EXPECT_EQ(move_bits(quick.sink), move_bits(exact.sink));
        }
    }
}

// What it refuses: whatever nlohmann's parser refuses, and what it cannot
// take exactly (numbers it might misread, a document that is not an object
// or an array, which no scene is).
TEST(QuickReading, RefusesWhatItCannotVouchFor) {
    const std::string texts[] = {
        // Numbers: past 64 bits, past the doubles, or more digits than the
        // inline parser takes exactly.
        with_source(R"("p": [0.30000000000000004441])"),
        with_source(R"("p": [123456789012345678901234567890e-30])"),
        with_source(R"("seed": 18446744073709551616)"),
        with_source(R"("seed": -9223372036854775809)"),
        with_source(R"("p": [1e400])"),
        with_source(R"("p": [-1.7976931348623159e308])"),
        // Not JSON, each in its way.
        "",
        "   ",
        R"({"duration": 2} x)",
        R"({"duration": 2}{})",
        R"({"duration": 2}])",
        std::string("{\"duration\": 2}\0{\"x\":", 21),
        std::string("{\"duration\": \0 2}", 17),
        R"({"duration": 2,})",
        R"({"duration" 2})",
        R"({"duration": 2 "rate": 3})",
        R"({"a": [1 2]})",
        R"({"a": [1,]})",
        R"({"a": [,1]})",
        R"({"a": 1,, "b": 2})",
        R"({, "a": 1})",
        R"({"a": })",
        R"({"a": 02})",
        R"({"a": 1.})",
        R"({"a": .5})",
        R"({"a": +1})",
        R"({"a": -})",
        R"({"a": 1e})",
        R"({"a": truex})",
        R"({"a": nul})",
        R"({"a": NaN})",
        R"({"a": 'x'})",
        R"({a: 1})",
        R"({"a": "\x"})",
        R"({"a": "\udc00"})",
        R"({"a": "\ud800x"})",
        "{\"a\": \"a\tb\"}",
        "{\"a\": \"\xff\xfe\"}",
        "{\"a\": \"\xed\xa0\x80\"}",     // a surrogate written in UTF-8
        "{\"a\": \"\xc0\xaf\"}",         // an overlong form
        "{\"a\": \"\xf4\x90\x80\x80\"}", // past U+10FFFF
        "{\"a\":\f1}",
        "{\"a\":\v1}",
        R"({"a": "open)",
        R"({"a": [1, 2)",
        R"({"a": {"b": 1})",
        "{\"a\": 1 // note\n}",
        "\xEF\xBB{}",
        "\xEF\xBB\xBF\xEF\xBB\xBF{}",
        std::string(100, '[') + std::string(100, ']'),
        // Documents that are no container.
        "5",
        R"("a scene")",
        "null",
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t.substr(0, 160));
        Pass quick;
        read_quick(t, quick);
        EXPECT_FALSE(quick.read);
    }
}

// Without room past the end the text is copied, and read the same.
TEST(QuickReading, ReadsATextWithoutRoomAfterIt) {
    if (!quick_document_available()) GTEST_SKIP() << kNoQuickPass;
    const std::string t = moves(5);
    Recorder sink;
    Builder b(sink);
    ASSERT_TRUE(read_quickly(t, t.size(), b));
    Pass exact;
    read_exact(t, exact);
    EXPECT_EQ(b.document, exact.document);
    EXPECT_EQ(sink.moves(), exact.sink.moves());
}

// Texts mangled a few bytes at a time, where a lazy parser could take what
// nlohmann's parser refuses or read it otherwise: whatever the quick pass
// takes, the exact pass takes too, and builds the same.
TEST(QuickReading, AgreesWithTheExactPassOnMangledTexts) {
    if (!quick_document_available()) GTEST_SKIP() << kNoQuickPass;
    const std::string bases[] = {
        moves(6),
        with_source(R"("name": "a\u00e9\"b", "volume": -0, "seed": 18446744073709551615, "x": [true, false, null, {"k": [1.5e3]}],)"
                    R"( "events": [{"time": 1, "position": [0, -1.25, 1]}, {"time": 2, "volume": 3}])"),
        // Moves read from their text, and what stops them being read so.
        with_source(R"("events": [{"time": 0.1, "position": [49.90134, 0, -3.13953], "velocity": [-1.97262, 0, 31.35393]},)"
                    R"( {"time": 0.2, "velocity": [1e2, -0, 7]}, {"time": 0.3, "position": [1, 2, 3], "x": [{"y": "}"}]}])"),
        // Mostly other events: the rest of the array is walked.
        R"({"listener": {"events": [{"time": 1, "face": [0, 0, 1]}, {"time": 1, "up": [0, 1, 0]}, {"time": 2, "face": [1, 0, 0]},)"
        R"( {"time": 2, "up": [0, 1, 0]}, {"time": 3, "face": [0, 0, 1]}, {"time": 3, "up": [0, 1, 0]}, {"time": 4, "face": [1, 0, 0]},)"
        R"( {"time": 4, "up": [0, 1, 0]}, {"time": 5, "face": [0, 0, 1]}, {"time": 6, "position": [0, 1.5, -2]}]}})",
    };
    // Bytes that matter to a JSON parser, and some that no JSON text holds.
    const std::string alphabet = "{}[]\",:0123456789.eE-+ \t\n\\utrfaln\x00\x1f\x7f\xc3\xa9\xff";
    std::mt19937 random(20270103);
    const auto below = [&random](size_t n) { return static_cast<size_t>(random() % n); };
    size_t taken = 0;
    for (int round = 0; round < 40000; ++round) {
        std::string t = bases[below(std::size(bases))];
        for (size_t edits = 1 + below(3); edits > 0; --edits) {
            const size_t at = below(t.size());
            switch (below(4)) {
            case 0: t[at] = alphabet[below(alphabet.size())]; break;
            case 1: t.erase(at, 1); break;
            case 2: t.insert(at, 1, alphabet[below(alphabet.size())]); break;
            default: t.insert(at, t.substr(at, below(12))); break;
            }
        }
        SCOPED_TRACE(t);
        Pass quick, exact;
        read_quick(t, quick);
        if (!quick.read) continue;
        ++taken;
        read_exact(t, exact);
        ASSERT_TRUE(exact.read);
        EXPECT_EQ(quick.document, exact.document);
        EXPECT_EQ(quick.sink.handed(), exact.sink.handed());
        EXPECT_EQ(move_bits(quick.sink), move_bits(exact.sink));
    }
    // Edits that leave valid JSON (a digit for a digit, a space more) are
    // common enough that the comparison is not empty.
    EXPECT_GT(taken, 1000u);
}
