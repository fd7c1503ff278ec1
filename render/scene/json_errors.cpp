// The line, column and wording of what a JSON text gets wrong, as a person
// reading it counts.
#include "json_errors.h"

#include <array>
#include <cstdio>

#include "message_text.h"

namespace render {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Bytes of the text between single quotes.
std::string in_quotes(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '\'';
    out.append(s);
    out += '\'';
    return out;
}

// One character of the text as a message shows it: quoted when printable,
// else named by its byte.
std::string character_at(std::string_view text, size_t at) {
    if (at >= text.size()) return "the end of the text";
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == 0) return "a NUL byte";
    const size_t length = utf8_sequence_length(text, at);
    if (c == '\'') return "\"'\"";
    if (c < 0x20 || c == 0x7F || length == 0) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        return std::string("byte ") + hex;
    }
    return in_quotes(text.substr(at, length));
}

// The same after "unexpected".
std::string unexpected_at(std::string_view text, size_t at) {
    if (at >= text.size()) return "end of input";
    if (text[at] == '\0') return "NUL byte";
    return character_at(text, at);
}

// What begins at `at` where a value or a separator was due.
std::string token_at(std::string_view text, size_t at) {
    if (at < text.size()) {
        const char c = text[at];
        if (c == '"') return "a string";
        if (c == '-' || (c >= '0' && c <= '9')) return "a number";
        for (std::string_view word : {"true", "false", "null"}) {
            if (text.substr(at, word.size()) == word) return in_quotes(word);
        }
    }
    return character_at(text, at);
}

size_t previous_non_space(std::string_view text, size_t at) {
    while (at > 0) {
        const char c = text[--at];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return at;
    }
    return std::string_view::npos;
}

// The parser's names of what it expected.
constexpr std::array<std::string_view, 14> TOKEN_NAMES = {
    "'['", "'{'", "']'", "'}'", "':'", "','", "string literal", "number literal", "true literal", "false literal",
    "null literal", "end of input", "'[', '{', or a literal", "<parse error>"};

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
        const size_t length = utf8_sequence_length(text, i);
        i += length == 0 ? 1 : length;
        ++column;
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

JsonSyntaxError describe_syntax_error(std::string_view text, size_t position, std::string_view last_token,
                                      std::string_view message) {
    // "syntax error while parsing CONTEXT - DETAIL", DETAIL being either
    // "unexpected TOKEN[; expected WHAT]" or, from the lexer, "PROBLEM;
    // last read: 'TEXT'[; expected WHAT]".
    const size_t begin = message.find("syntax error");
    const std::string_view body = begin == std::string_view::npos ? message : message.substr(begin);
    const size_t dash = body.find(" - ");
    std::string context;
    std::string_view detail = body;
    if (dash != std::string_view::npos) {
        if (starts_with(body, "syntax error while parsing ")) {
            context = std::string(body.substr(27, dash - 27));
        }
        detail = body.substr(dash + 3);
    }
    std::string expected;
    for (std::string_view name : TOKEN_NAMES) {
        const std::string tail = "; expected " + std::string(name);
        if (ends_with(detail, tail)) {
            expected = std::string(name);
            detail.remove_suffix(tail.size());
            break;
        }
    }
    const std::string lead = "syntax error" + (context.empty() ? std::string() : " while parsing " + context) + " - ";
    const std::string wanted = expected.empty() ? std::string() : "; expected " + expected;
    // The last byte the parser read (the end of the text when it read the
    // end), and where the token it was reading began when that is exact.
    const size_t last = position == 0 ? 0 : position - 1;
    const size_t consumed = std::min(position, text.size());
    const size_t token_start = consumed >= last_token.size() ? consumed - last_token.size() : 0;

    if (starts_with(detail, "unexpected ")) {
        const std::string_view token = detail.substr(11);
        const bool structural = token.size() == 3 && token[0] == '\'' && token[2] == '\'';
        if (structural || token == "end of input") {
            // One byte, the one read last (the parser's token text may
            // hold what came before it).
            const size_t at = std::min(last, text.size());
            if (expected == "end of input") {
                return {at, "syntax error: " + token_at(text, at) + " after the end of the document"};
            }
            if (structural && (token[1] == '}' || token[1] == ']')) {
                const size_t before = previous_non_space(text, at);
                if (before != std::string_view::npos && text[before] == ',') {
                    return {at, std::string("syntax error: trailing comma before '") + token[1] +
                                    "': JSON allows no comma after the last element"};
                }
            }
            return {at, lead + "unexpected " + (token == "end of input" ? unexpected_at(text, at) : std::string(token)) +
                            wanted};
        }
        // A string, number or literal, which the token's text is exactly.
        if (expected == "end of input") {
            return {token_start, "syntax error: " + token_at(text, token_start) + " after the end of the document"};
        }
        return {token_start, lead + "unexpected " + std::string(token) + wanted};
    }

    const size_t mark = detail.find("; last read: '");
    const std::string problem(detail.substr(0, mark));
    if (problem == "invalid literal") {
        // Either a word that begins as true, false or null does and then
        // stops, or a byte that begins no value at all.
        for (size_t k = 4; k >= 1; --k) {
            if (last < k) continue;
            const std::string_view before = text.substr(last - k, k);
            for (std::string_view word : {"true", "false", "null"}) {
                if (k < word.size() && before == word.substr(0, k)) {
                    const size_t at = last - k;
                    const size_t length = std::min(last + 1, text.size()) - at;
                    return {at, lead + "invalid literal " + in_quotes(text.substr(at, length)) + wanted};
                }
            }
        }
        const size_t at = std::min(last, text.size());
        if (at + 1 < text.size() && text[at] == '/' && (text[at + 1] == '/' || text[at + 1] == '*')) {
            return {at, "syntax error: a comment is not allowed in JSON (an object may carry a \"comment\" string)"};
        }
        return {at, lead + "unexpected " + unexpected_at(text, at) + wanted};
    }
    if (problem == "invalid string: missing closing quote") {
        const size_t at = token_start < text.size() && text[token_start] == '"' ? token_start : last;
        return {std::min(at, text.size()), lead + "the string that begins here has no closing quote"};
    }
    if (starts_with(problem, "invalid string: '\\u'") || starts_with(problem, "invalid string: surrogate") ||
        problem == "invalid string: forbidden character after backslash") {
        // At the escape's backslash.
        const size_t backslash = text.substr(0, std::min(last, text.size())).rfind('\\');
        const size_t at = backslash == std::string_view::npos ? last : backslash;
        return {std::min(at, text.size()), lead + problem};
    }
    if (problem == "invalid string: ill-formed UTF-8 byte") {
        const size_t at = std::min(last, text.size());
        return {at, lead + "invalid string: " + character_at(text, at) + " is not UTF-8"};
    }
    if (starts_with(problem, "invalid number")) {
        // At the sign, point or exponent that no digit follows.
        const size_t at = last >= 1 ? std::min(last - 1, text.size()) : 0;
        return {at, lead + problem};
    }
    if (starts_with(problem, "invalid BOM")) return {0, lead + problem};
    return {std::min(last, text.size()), lead + problem};
}

std::optional<JsonSyntaxError> content_after_document(std::string_view text) {
    const size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    return JsonSyntaxError{nul, "syntax error: a NUL byte after the end of the document"};
}

size_t nesting_offset(std::string_view text, size_t depth) {
    size_t open = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++open > depth) return i;
        } else if ((c == ']' || c == '}') && open > 0) {
            --open;
        }
    }
    return text.size();
}

} // namespace render
