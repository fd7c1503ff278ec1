// A fast first reading of a JSON text: the text is parsed whole (simdjson)
// and then replayed, in document order, as the calls a streaming parser
// makes, so that one handler serves both readings. Whatever this reading
// leaves (a text it refuses, a handler that stops) the caller reads again
// with the streaming parser, which words every error.
#ifndef Z3D_RENDER_JSON_REPLAY_H
#define Z3D_RENDER_JSON_REPLAY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace render {

// The calls of a streaming JSON parser; each returns false to stop.
// Negative integers come as signed, the others (-0 too: the same value) as
// unsigned; numbers with a fraction or an exponent as doubles.
class JsonHandler {
public:
    virtual ~JsonHandler() = default;
    virtual bool null() = 0;
    virtual bool boolean(bool v) = 0;
    virtual bool number_integer(int64_t v) = 0;
    virtual bool number_unsigned(uint64_t v) = 0;
    virtual bool number_float(double v) = 0;
    virtual bool string(std::string& v) = 0;
    virtual bool start_object() = 0;
    virtual bool key(std::string& k) = 0;
    virtual bool end_object() = 0;
    virtual bool start_array() = 0;
    virtual bool end_array() = 0;
};

// Bytes a text should have readable after its end (its buffer's capacity)
// to be parsed where it lies; a text without them is copied first.
constexpr size_t JSON_REPLAY_PADDING = 64;

enum class Replay {
    done,    // the whole document went to the handler
    refused, // not read: invalid, or something the streaming parser reads differently
    stopped, // the handler returned false
};

// `capacity` is how many bytes from text.data() may be read (at least
// text.size()).
Replay replay_json(std::string_view text, size_t capacity, JsonHandler& handler);

} // namespace render

#endif // Z3D_RENDER_JSON_REPLAY_H
