// The one-pass reading of a JSON text makes, for what it reads, the very
// calls the streaming parser makes (numbers to the bit), and refuses the
// rest without having handed over anything the streaming parser would not.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_scan.h"

using namespace render;

namespace {

// The bit pattern as 16 hex digits, so that comparing strings compares doubles exactly: 1.0 gives
// 3ff0000000000000, and 0.0 and -0.0, which are equal as numbers, give different text.
std::string bits(double v) {
    uint64_t u = 0;
    std::memcpy(&u, &v, sizeof u);
    char text[32];
    std::snprintf(text, sizeof text, "%016" PRIx64, u);
    return text;
}

// Every call as a line; `stop_at` makes the handler refuse that call.
class Recorder final : public JsonHandler {
public:
    std::vector<std::string> calls;
    // The index, from 0, of the call to refuse. No call reaches the default index, so a plain
    // Recorder accepts everything.
    size_t stop_at = SIZE_MAX;

    bool null() override { return add("null"); }
    bool boolean(bool v) override { return add(v ? "true" : "false"); }
    bool number_integer(int64_t v) override { return add("integer " + std::to_string(v)); }
    bool number_unsigned(uint64_t v) override { return add("unsigned " + std::to_string(v)); }
    bool number_float(double v) override { return add("double " + bits(v)); }
    bool string(std::string& v) override { return add("string " + v); }
    bool start_object() override { return add("{"); }
    bool key(std::string& k) override { return add("key " + k); }
    bool end_object() override { return add("}"); }
    bool start_array() override { return add("["); }
    bool end_array() override { return add("]"); }

private:
    bool add(std::string call) {
        // The call is stored before the decision, so a refused call is on the list too: with
        // stop_at = 0 the list ends up holding one entry.
        calls.push_back(std::move(call));
        return calls.size() - 1 != stop_at;
    }
};

// The streaming parser's calls for the same text, in the same words.
struct StreamingRecorder {
    // nlohmann's sax_parse takes any type with these members, so there is no base class. The words
    // must stay the same as Recorder's, because the tests compare the two lists as strings. The
    // sizes and the number's source text that the parser also passes are left out, having no
    // counterpart there.
    std::vector<std::string> calls;
    bool null() { return add("null"); }
    bool boolean(bool v) { return add(v ? "true" : "false"); }
    bool number_integer(int64_t v) { return add("integer " + std::to_string(v)); }
    bool number_unsigned(uint64_t v) { return add("unsigned " + std::to_string(v)); }
    bool number_float(double v, const std::string&) { return add("double " + bits(v)); }
    bool string(std::string& v) { return add("string " + v); }
    // Part of the interface sax_parse demands; JSON text has no binary values, so it stays
    // uncalled here.
    bool binary(nlohmann::json::binary_t&) { return add("binary"); }
    bool start_object(size_t) { return add("{"); }
    bool key(std::string& k) { return add("key " + k); }
    bool end_object() { return add("}"); }
    bool start_array(size_t) { return add("["); }
    bool end_array() { return add("]"); }
    // Returning false ends the parse as failed. The calls recorded up to the error are kept, and
    // the refusal cases rely on them.
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool add(std::string call) {
        calls.push_back(std::move(call));
        return true;
    }
};

struct Streamed {
    bool valid;
    std::vector<std::string> calls;
};

// sax_parse is strict by default, so text after the first value makes the result invalid even
// though the value's calls were recorded: "{} x" leaves "{" and "}" with valid false.
Streamed streamed(const std::string& text) {
    StreamingRecorder r;
    const bool valid = nlohmann::json::sax_parse(text, &r);
    return {valid, r.calls};
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. The text is a std::string so that it can carry a NUL byte.
struct Case {
    const char* name;
    std::string text;
    bool read; // the one pass reads it whole
};
// GoogleTest finds this by argument type when it prints a parameter. The cut at 120 bytes keeps
// the deeply nested case, 1200 brackets long, from flooding the output.
void PrintTo(const Case& c, std::ostream* os) { *os << c.text.substr(0, 120); }

class JsonScan : public ::testing::TestWithParam<Case> {};

TEST_P(JsonScan, MakesTheStreamingParsersCallsOrRefuses) {
    const Case& c = GetParam();
    Recorder scan;
    const Replay result = scan_json(c.text, scan);
    const Streamed reference = streamed(c.text);
    // A text to be read must be valid for both parsers and give identical lists. For the others
    // reference.valid is not checked, because a refusal does not mean bad JSON: the "escape" text
    // is valid, and the one pass still refuses it.
    if (c.read) {
        ASSERT_EQ(result, Replay::done);
        ASSERT_TRUE(reference.valid);
        EXPECT_EQ(scan.calls, reference.calls);
        return;
    }
    EXPECT_EQ(result, Replay::refused);
    // What went to the handler before the refusal, the streaming parser
    // hands over too, in that order.
    ASSERT_LE(scan.calls.size(), reference.calls.size());
    // The size check has to come first: this form of std::equal takes as many entries from the
    // second list as the first one has. An empty scan list passes, so refusing before the first
    // call is allowed.
    EXPECT_TRUE(std::equal(scan.calls.begin(), scan.calls.end(), reference.calls.begin()));
}

// Each row becomes one test, named by the lambda at the end. Some rows sit on either side of a
// limit: integers of 18 digits are read, while 9223372036854775807, with 19, is refused though it
// fits an int64_t. 9007199254740993 is 2^53 + 1, which a detour through a double would change. The
// NUL row gives its length, 3, since the constructor would otherwise stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonScan,
    ::testing::Values(
        Case{"scene", R"({"duration": 60, "rate": 44100, "sources": [{"sound": {"type": "noise", "seed": 1},
              "events": [{"time": 0.1, "position": [50.00000, 0, -0.00000], "velocity": [-31.41593, 0, 1e3]}]}]})",
             true},
        Case{"scalars", R"([true, false, null, "", "a b", 0, -0, 1, -1, 0.0, -0.0, {}, [], [{}], {"": []}])", true},
        Case{"root_scalar", " 42 ", true},
        Case{"whitespace", "\r\n\t{ \"a\" :\n[ 1 ,\t2 ] }\n", true},
        Case{"utf8", "{\"name\": \"caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x8E\xB5\"}", true},
        Case{"delete", "\"\x7F\"", true},
        Case{"integers", "[999999999999999999, -999999999999999999, 9007199254740993, 100, -100]", true},
        Case{"exponents", "[1e0, 1E+2, 1e-2, 2.5e22, 2.5e-22, 1e23, 1e-23, 4.9e-324, 1.7976931348623157e308, 1e0005]",
             true},
        Case{"long_decimals", "[0.1000000000000000055511151231257827, 123456789012345678901234567890e-30, "
                              "2.2250738585072014e-308, 9007199254740993.0, 0.30000000000000004]",
             true},
        // Refused, to be read another way.
        Case{"escape", R"({"a": "x\"y"})", false},
        Case{"escaped_key", R"({"a\u0062": 1})", false},
        Case{"control_character", "[\"a\tb\"]", false},
        Case{"invalid_utf8", "[\"\xFF\xFE\"]", false},
        Case{"overlong_utf8", "[\"\xC0\xAF\"]", false},
        Case{"encoded_surrogate", "[\"\xED\xA0\x80\"]", false},
        Case{"integer_19_digits", "[1, 9223372036854775807]", false},
        Case{"integer_2_64", "[18446744073709551616]", false},
        Case{"overflow", "[1, 1e999]", false},
        Case{"byte_order_mark", "\xEF\xBB\xBF{}", false},
        Case{"leading_zero", "[01]", false},
        Case{"bare_minus", "[-]", false},
        Case{"bare_point", "[1.]", false},
        Case{"point_first", "[.5]", false},
        Case{"bare_exponent", "[1e]", false},
        Case{"plus", "[+1]", false},
        Case{"trailing_comma_array", "[1, 2,]", false},
        Case{"trailing_comma_object", R"({"a": 1,})", false},
        Case{"missing_colon", R"({"a" 1})", false},
        Case{"missing_comma", R"({"a": 1 "b": 2})", false},
        Case{"unquoted_key", "{a: 1}", false},
        Case{"mismatched", "[1}", false},
        Case{"unclosed", "[1, [2", false},
        Case{"unterminated_string", "[\"abc", false},
        Case{"bad_literal", "[tru]", false},
        Case{"capital_literal", "[True]", false},
        Case{"trailing_text", "{} x", false},
        Case{"two_documents", "{}{}", false},
        Case{"nul_after", std::string("{}\0", 3), false},
        Case{"empty", "", false},
        Case{"only_space", "  \n", false},
        Case{"deep", std::string(600, '[') + std::string(600, ']'), false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Numbers written every way a scene's writer might: the doubles come out
// of the one pass bit for bit as strtod makes them in the streaming parser.
TEST(JsonScan, ReadsNumbersAsTheStreamingParser) {
    // The fixed seed gives the same sequence of numbers on every run, so a failing index can be
    // found again.
    std::mt19937_64 random(7);
    std::string text = "[";
    const char* formats[] = {"%.17g", "%.5f", "%.1f", "%g", "%.3e", "%.15g", "%.0f", "%.9f"};
    // Counts the numbers already in the text, not the attempts: a value that is thrown away leaves
    // it alone, and the same kind of value is drawn again.
    size_t written = 0;
    while (written < 20000) {
        double v = 0.0;
        switch (written % 4) {
        case 0: {
            // Random bits reach every magnitude, tiny subnormals included. Patterns that are
            // infinities or NaNs have no JSON spelling and are drawn again; the continue belongs
            // to the while loop, not to the switch.
            uint64_t u = random();
            std::memcpy(&v, &u, sizeof v);
            if (!std::isfinite(v)) continue;
            break;
        }
        case 1: v = std::uniform_real_distribution<double>(-100.0, 100.0)(random); break;
        case 2: v = std::uniform_real_distribution<double>(-1e9, 1e9)(random); break;
        // Thousandths from -1000 to 1000: a remainder of 1000500 becomes 0.5. The cast to signed
        // comes before the subtraction, which would otherwise wrap for remainders below 1000000.
        default: v = static_cast<double>(static_cast<int64_t>(random() % 2000001) - 1000000) / 1000.0; break;
        }
        char number[512];
        // The kind of value repeats every 4 numbers and the format every 8, so each kind meets two
        // formats: raw bit patterns get %.17g and %.3e, the range up to 1e9 gets %.1f and %.0f.
        // Changing the number of formats changes this pairing.
        std::snprintf(number, sizeof number, formats[written % std::size(formats)], v);
        text += (written ? ", " : "") + std::string(number);
        ++written;
    }
    text += "]";
    Recorder scan;
    ASSERT_EQ(scan_json(text, scan), Replay::done);
    const Streamed reference = streamed(text);
    ASSERT_TRUE(reference.valid);
    ASSERT_EQ(scan.calls.size(), reference.calls.size());
    for (size_t i = 0; i < scan.calls.size(); ++i) {
        // Stops at the first difference instead of reporting up to 20002 of them, the numbers and
        // the two brackets.
        ASSERT_EQ(scan.calls[i], reference.calls[i]) << "call " << i;
    }
}

// A handler that refuses a call stops the reading there.
TEST(JsonScan, StopsWhereTheHandlerRefuses) {
    const std::string text = R"({"a": [1, 2.5, "x"], "b": {"c": null}})";
    const Streamed reference = streamed(text);
    // Refuses each of the 13 calls in turn, from the opening brace to the closing one. Even when
    // the very last call is refused the answer must be stopped, not done.
    for (size_t at = 0; at < reference.calls.size(); ++at) {
        Recorder scan;
        scan.stop_at = at;
        EXPECT_EQ(scan_json(text, scan), Replay::stopped) << "call " << at;
        // One more than the index, because the refused call is recorded too; any further call
        // would make the list longer.
        ASSERT_EQ(scan.calls.size(), at + 1);
        EXPECT_TRUE(std::equal(scan.calls.begin(), scan.calls.end(), reference.calls.begin()));
    }
}

} // namespace
