// The fastest reading of a JSON text: one pass straight into a streaming
// parser's handler, with no document in between (a whole-text parse holds
// several times the text in memory, and fresh memory is most of what such
// a parse costs). It reads a strict part of JSON only: a text it is unsure
// of (an escape in a string, an integer too large for 64 bits, a number out
// of range, anything invalid) it refuses, possibly after the handler has
// had part of it, and the caller reads the text again another way.
#ifndef Z3D_RENDER_JSON_SCAN_H
#define Z3D_RENDER_JSON_SCAN_H

#include <string_view>

#include "json_replay.h"

namespace render {

// The calls are those of the streaming parser for the same text: integers
// with a minus sign come as signed (-0 too), the others as unsigned,
// numbers with a fraction or an exponent as doubles.
Replay scan_json(std::string_view text, JsonHandler& handler);

} // namespace render

#endif // Z3D_RENDER_JSON_SCAN_H
