// Text from a scene made printable and short enough for one line of a message.
#include "message_text.h"

#include <cstdio>
#include <vector>

namespace render {

namespace {

// The longest escape asked for here is a backslash, a u and four digits: six characters and the
// terminator, which fit the eight bytes. A longer format would be cut short by snprintf.
std::string hex_escape(const char* format, unsigned value) {
    char out[8];
    std::snprintf(out, sizeof out, format, value);
    return out;
}

// The units a message shows: characters, and escapes that stand for one.
std::vector<std::string_view> units(std::string_view text) {
    // These are views into `text`, so they hold only as long as its bytes do.
    std::vector<std::string_view> out;
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8_sequence_length(text, i);
        // An escape made by printable() goes whole.
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char c = text[i + 1];
            // A backslash that begins none of the escapes printable() makes counts as a single
            // character.
            length = c == 'x' ? 4 : c == 'u' ? 6 : (c == 'n' || c == 't' || c == 'r') ? 2 : 1;
            // An escape cut off by the end of the text falls back to the lone backslash, so that
            // the unit never reaches past the end.
            if (text.size() - i < length) length = 1;
        }
        // A byte that is not UTF-8 still makes a unit of one, without which the loop would stand
        // still.
        if (length == 0) length = 1;
        out.push_back(text.substr(i, length));
        i += length;
    }
    return out;
}

} // namespace

// Needs `at` below text.size(), as the lead byte is read unchecked. The lead byte gives the length
// and, for a few leads, a narrower range for the second byte: E0 80 80 fails because 80 lies below
// A0.
size_t utf8_sequence_length(std::string_view text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // no overlong forms
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence that the end of the text cuts short is not valid, and the loop below may read
    // `length` bytes.
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[at + i]);
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8_sequence_length(text, i);
        // This test comes first: past it the sequence is known to be whole, so the C2 case below
        // can read text[i + 1].
        if (length == 0) {
            out += hex_escape("\\x%02X", c);
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c == '\t') {
            out += "\\t";
            ++i;
        } else if (c == '\r') {
            out += "\\r";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            out += hex_escape("\\x%02X", c);
            ++i;
        } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // U+0080..U+009F: controls a terminal acts on.
            out += hex_escape("\\u%04X", static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string shortened(std::string_view text, size_t max_characters) {
    const std::vector<std::string_view> all = units(text);
    if (all.size() <= max_characters) return std::string(text);
    // With 64 allowed and 100 units, keep is 63, head 32 and tail 31, which the ellipsis brings
    // back to 64. As there are more units than keep, head and tail cannot overlap.
    const size_t keep = max_characters > 1 ? max_characters - 1 : 0; // room for the ellipsis
    const size_t head = (keep + 1) / 2;
    const size_t tail = keep - head;
    std::string out;
    for (size_t i = 0; i < head; ++i) out.append(all[i]);
    out += "\u2026";
    for (size_t i = all.size() - tail; i < all.size(); ++i) out.append(all[i]);
    return out;
}

std::string quoted_text(std::string_view text, size_t max_characters) {
    std::string out = "\"";
    // Escaping comes before shortening, so the limit counts what the reader sees. The quotes come
    // on top of it.
    out += shortened(printable(text), max_characters);
    out += '"';
    return out;
}

} // namespace render
