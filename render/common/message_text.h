// Text of a scene (keys, names, paths, bytes of a broken file) as a message
// shows it: on one line, printable, and short however long the text is.
#ifndef Z3D_RENDER_MESSAGE_TEXT_H
#define Z3D_RENDER_MESSAGE_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace render {

// The length of the UTF-8 sequence at `at` if a valid one begins there
// (no overlong forms, no surrogates, nothing above U+10FFFF), else 0.
size_t utf8_sequence_length(std::string_view text, size_t at);

// Control characters (\n, \t, \r, or \xHH; C1 controls as \u0080..\u009F)
// and bytes that are not UTF-8 (\xHH) escaped; the rest as it is.
std::string printable(std::string_view text);

// At most `max_characters` characters: a longer text keeps its beginning
// and its end around an ellipsis. Escapes are kept whole.
std::string shortened(std::string_view text, size_t max_characters);

// A key, name or word of the scene in double quotes, printable and
// shortened.
std::string quoted_text(std::string_view text, size_t max_characters = 64);

} // namespace render

#endif // Z3D_RENDER_MESSAGE_TEXT_H
