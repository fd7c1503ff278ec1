// A move event read straight from its text: the one shape most of a
// scene's events take, {"time": t, "position": [x, y, z], "velocity":
// [x, y, z]}, checked byte by byte against JSON's grammar and read without
// a parser's walk. Whatever else an event holds, or a number it cannot read
// exactly as nlohmann's parser reads it, it leaves to the parser.
#ifndef Z3D_RENDER_MOVE_TEXT_H
#define Z3D_RENDER_MOVE_TEXT_H

namespace render::scene_document {

// A move's values as nlohmann's parser gives them, each number made a
// double as the builder makes it (an integer converted, "-0" as 0).
struct MoveText {
    double time = 0.0;
    double position[3] = {};
    double velocity[3] = {};
    bool has_position = false;
    bool has_velocity = false;
};

// Reads the object that starts at `p` when it is a move in that order
// ("time" first, then "position", "velocity" or both), its keys written
// without escapes and its numbers integers of up to 18 digits or decimals
// of up to 19 digits with a power of ten up to 22 (read exactly with one
// rounding, as strtod reads them). `end` bounds the text; true and `after`
// just past the closing brace when it is one; false when anything differs,
// valid JSON or not.
bool read_move_text(const char* p, const char* end, MoveText& move, const char*& after);

// Past JSON's white space.
inline const char* skip_space(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    return p;
}

// The end of the value that starts at `p` (past its closing bracket, or
// where a scalar stops), judged by brackets and strings alone: the text
// between is the parser's to check. Null if the text ends first.
const char* value_end(const char* p, const char* end);

} // namespace render::scene_document

#endif // Z3D_RENDER_MOVE_TEXT_H
