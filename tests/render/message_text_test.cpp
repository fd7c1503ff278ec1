// Text of a scene as messages show it: escaped where a terminal would act
// on it or could not show it, and cut in the middle where it is long.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_text.h"
#include "scene.h"

using namespace render;

namespace {

// Feeds fixed tables of text to printable, shortened and quoted_text and compares the results byte
// for byte, then checks that a SceneError shows its file, place and message escaped in the same
// way. Readable UTF-8 passes unchanged, while control characters and malformed bytes come out as
// visible escapes.
TEST(MessageText, EscapesWhatATerminalWouldActOnOrCannotShow) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"plain /sources/0/name", "plain /sources/0/name"},
        {"caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x8E\xB5"},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {"\x1B[31mred", "\\x1B[31mred"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7F", "del\\x7F"},
        {"csi\xC2\x9B", "csi\\u009B"},
        {"bad\xFF\xFE", "bad\\xFF\\xFE"},
        {"overlong\xC0\xAF", "overlong\\xC0\\xAF"},
        {"surrogate\xED\xA0\x80", "surrogate\\xED\\xA0\\x80"},
        {"cut\xE2\x98", "cut\\xE2\\x98"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable(c.text), c.shown);
    }
}

TEST(MessageText, LongTextKeepsItsBeginningAndEnd) {
    struct Case {
        std::string text;
        size_t max;
        std::string shown;
    };
    // The ellipsis counts towards max: with 9, four characters stay on either side of it, 4 + 1 +
    // 4.
    const std::vector<Case> cases = {
        {"/sources/0/events", 17, "/sources/0/events"},
        {"/sources/0/events", 9, "/sou\u2026ents"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\u2026\xC3\xA9"}, // by characters
        {"\\x1B\\x1B\\x1B\\x1B", 3, "\\x1B\u2026\\x1B"},                        // escapes whole
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shortened(c.text, c.max), c.shown) << c.text;
    }
    EXPECT_EQ(quoted_text("col\nour"), "\"col\\nour\"");
}

TEST(MessageText, SceneErrorsShowEveryPartPrintable) {
    const SceneError e("scene\x1B.json", "/listener/col\xFFour", "unknown key \"col\xFFour\"");
    EXPECT_EQ(e.file(), "scene\\x1B.json");
    EXPECT_EQ(e.where(), "/listener/col\\xFFour");
    EXPECT_EQ(std::string(e.what()), "scene\\x1B.json: /listener/col\\xFFour: unknown key \"col\\xFFour\"");
}

} // namespace
