/*
 * Finds places in a JSON text by walking it from its first byte, without parsing it. One function
 * turns a byte offset into a line and column for a message; the other counts open brackets to find
 * where the nesting passes a limit.
 */
#include "json_errors.h"

namespace render {

namespace {

// The length of the UTF-8 sequence at `at` if it is a valid one, else 0.
size_t sequence_length(std::string_view text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;      // no overlong forms
        if (lead == 0xED) high = 0x9F;     // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;     // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[at + i]);
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

} // namespace

std::string line_and_column(std::string_view text, size_t offset) {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < offset && i < text.size();) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
            ++i;
            continue;
        }
        const size_t length = sequence_length(text, i);
        i += length == 0 ? 1 : length;
        ++column;
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

size_t nesting_offset(std::string_view text, size_t depth) {
    size_t open = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The byte after a backslash is skipped, so an escaped quote does not end the string
            // and brackets within strings stay uncounted.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With depth 1, the text [[ brings open to 1 and then 2, so offset 1 is returned.
            if (++open > depth) return i;
        } else if ((c == ']' || c == '}') && open > 0) {
            --open;
        }
    }
    return text.size();
}

} // namespace render
