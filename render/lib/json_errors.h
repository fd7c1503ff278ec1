// Where a JSON text goes wrong, as a person looking at it counts: the line
// and column of a byte, and the place of a value nested too deep.
#ifndef Z3D_RENDER_JSON_ERRORS_H
#define Z3D_RENDER_JSON_ERRORS_H

#include <cstddef>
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

} // namespace render

#endif // Z3D_RENDER_JSON_ERRORS_H
