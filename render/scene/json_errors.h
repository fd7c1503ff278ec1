// Where a JSON text goes wrong and what to call it, as a person looking at
// it counts: the line and column of a byte, the byte or token at fault in a
// syntax error that nlohmann's parser reports, and the place of a value
// nested too deep.
#ifndef Z3D_RENDER_JSON_ERRORS_H
#define Z3D_RENDER_JSON_ERRORS_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace render {

// "line L, column C" of a byte offset: lines from 1, each after a '\n';
// columns from 1, in characters (UTF-8 code points; a byte that is no part
// of one counts as one), as Python's json module and jq count them.
std::string line_and_column(std::string_view text, size_t offset);

// The offset of the '[' or '{' that opens a value `depth` + 1 levels deep,
// in a text that is valid JSON up to it; text.size() when there is none.
size_t nesting_offset(std::string_view text, size_t depth);

// A syntax error: the offset of the byte or token at fault, and what is
// wrong there.
struct JsonSyntaxError {
    size_t offset = 0;
    std::string problem;
};

// The syntax error nlohmann's parser reported, made precise: `position` is
// its count of bytes read when it stopped, `last_token` its text of the
// token it was reading and `message` its exception's text. Comments,
// trailing commas, NUL bytes and content after the document are named as
// such; no byte of the text is repeated in the problem but the one at
// fault, escaped where it is not printable.
JsonSyntaxError describe_syntax_error(std::string_view text, size_t position, std::string_view last_token,
                                      std::string_view message);

// The parser takes a NUL byte for the end of the text: a text it accepted
// whole goes on after its document when it holds one.
std::optional<JsonSyntaxError> content_after_document(std::string_view text);

} // namespace render

#endif // Z3D_RENDER_JSON_ERRORS_H
