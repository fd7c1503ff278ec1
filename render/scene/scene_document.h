// Reading a scene's JSON text: the one pass of nlohmann's SAX parser that
// places every syntax error and key given twice, and the typed reading of
// each value, whose messages name its place. What the values make is the
// builder's (scene_build.cpp).
#ifndef Z3D_RENDER_SCENE_DOCUMENT_H
#define Z3D_RENDER_SCENE_DOCUMENT_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "message_text.h"
#include "scene.h"

namespace render::scene_document {

using nlohmann::json;

constexpr double MAX_COORDINATE = 1e9;    // units; the module holds 32-bit floats
constexpr double MAX_SPEED = 1e9;         // units per second
constexpr double MAX_SOUND_SECONDS = 600.0;

// The JSON pointer of a key or an element under `ptr`.
std::string escape_pointer_token(std::string_view key);
std::string child(const std::string& ptr, std::string_view key);
std::string child(const std::string& ptr, size_t index);
// The key a pointer ends in, quoted, as a message names the field.
std::string field_name(std::string_view ptr);
// Shown where a value is the document itself.
std::string place(const std::string& ptr);
std::string format_number(double v);
// "a number", "an array", ...: what a message says it got.
std::string type_word(const json& j);

// The elements of one "events" array, converted while the document is
// read so that the document never holds them all.
struct Entries {
    std::vector<Event> events; // in the array's order
    std::vector<Move> moves;   // in the array's order
    std::vector<bool> order;   // per converted element: a move or an event
    std::vector<bool> converted; // per element of the array
};

// Where the pass hands each element of an "events" array as soon as it is
// complete, so that the document never holds them all.
class EventSink {
public:
    // The entries of the listener's events, or of source `source`'s.
    virtual Entries& entries_of(bool listener, size_t source) = 0;
    // Converts one element (an object) of the array at `array_ptr`.
    virtual void entry(const json& e, const std::string& array_ptr, uint32_t index, bool listener, Entries& out) const = 0;
    // Forgets every entry handed on so far: the text is read again.
    virtual void restart() = 0;

protected:
    ~EventSink() = default;
};

// The document of `text`, its events handed to `sink` as they are read
// (the light ones, which only move their object, without a document value
// at all). Throws SceneError naming `label` and the line and column.
// Quick first: a valid text is parsed by simdjson where the build has it,
// some four times as fast as nlohmann's parser, and anything it or the
// builder finds wrong is read again by nlohmann's, which places the error.
// Exact only: nlohmann's parser alone (the two give the same document,
// entries and errors; the tests compare them).
// `readable`: bytes from text.data() that may be read, as parse_scene's.
json read_document(std::string_view text, const std::string& label, EventSink& sink,
                   Reading reading = Reading::quick_first, size_t readable = 0);

// Typed reading of a document's values; every check names the place it
// looked at.
class ValueReader {
public:
    explicit ValueReader(std::string label) : label_(std::move(label)) {}

    [[noreturn]] void fail(const std::string& ptr, const std::string& problem) const {
        throw SceneError(label_, place(ptr), problem);
    }

    void expect_object(const json& j, const std::string& ptr, std::initializer_list<std::string_view> allowed) const {
        if (!j.is_object()) {
            fail(ptr, "expected an object, got " + type_word(j));
        }
        for (const auto& [key, value] : j.items()) {
            if (key == "comment") {
                if (!value.is_string()) {
                    fail(child(ptr, key), "a comment must be a string, got " + type_word(value));
                }
                continue;
            }
            if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
                std::string list;
                for (std::string_view a : allowed) {
                    list += (list.empty() ? "" : ", ") + std::string(a);
                }
                fail(child(ptr, key), "unknown key " + quoted_text(key) + " (expected one of: " + list + ")");
            }
        }
    }

    double number(const json& j, const std::string& ptr, double lo, double hi, const char* what = "a number") const {
        if (!j.is_number()) {
            fail(ptr, std::string("expected ") + what + ", got " + type_word(j));
        }
        const double v = j.get<double>();
        if (!std::isfinite(v)) {
            fail(ptr, "not a finite number");
        }
        if (v < lo || v > hi) {
            fail(ptr, format_number(v) + " is out of range (" + format_number(lo) + " to " + format_number(hi) + ")");
        }
        return v;
    }

    // A time or a length of time in seconds: never negative.
    double seconds(const json& j, const std::string& ptr, double hi = MAX_DURATION) const {
        if (j.is_number() && std::isfinite(j.get<double>()) && j.get<double>() < 0.0) {
            fail(ptr, field_name(ptr) + " is " + format_number(j.get<double>()) +
                          " s: times and durations must not be negative");
        }
        return number(j, ptr, 0.0, hi, "a number of seconds");
    }

    int64_t integer(const json& j, const std::string& ptr, int64_t lo, int64_t hi) const {
        if (!j.is_number()) {
            fail(ptr, "expected an integer, got " + type_word(j));
        }
        const double v = j.get<double>();
        if (!std::isfinite(v) || std::floor(v) != v) {
            fail(ptr, "expected an integer, got " + format_number(v));
        }
        if (v < static_cast<double>(lo) || v > static_cast<double>(hi)) {
            fail(ptr, format_number(v) + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
        }
        if (j.is_number_unsigned()) {
            return static_cast<int64_t>(j.get<uint64_t>());
        }
        return j.is_number_integer() ? j.get<int64_t>() : static_cast<int64_t>(v);
    }

    bool boolean(const json& j, const std::string& ptr) const {
        if (!j.is_boolean()) {
            fail(ptr, "expected true or false, got " + type_word(j));
        }
        return j.get<bool>();
    }

    std::string string(const json& j, const std::string& ptr) const {
        if (!j.is_string()) {
            fail(ptr, "expected a string, got " + type_word(j));
        }
        return j.get<std::string>();
    }

    Vec3d vec(const json& j, const std::string& ptr, double limit = MAX_COORDINATE) const {
        if (!j.is_array() || j.size() != 3) {
            fail(ptr, "expected an array of three numbers [x, y, z], got " +
                          (j.is_array() ? "an array of " + std::to_string(j.size()) : type_word(j)));
        }
        return Vec3d{number(j[0], child(ptr, 0), -limit, limit), number(j[1], child(ptr, 1), -limit, limit),
                     number(j[2], child(ptr, 2), -limit, limit)};
    }

protected:
    std::string label_;
};

} // namespace render::scene_document

#endif // Z3D_RENDER_SCENE_DOCUMENT_H
