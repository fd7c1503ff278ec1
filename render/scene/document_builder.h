// The receiver of a scene text's one pass of parsing: builds the document,
// hands each event to the sink as it completes and, when the text goes
// wrong, keeps what places it. Both passes over a text feed it the same
// calls (nlohmann's SAX parser, and the quick pass of quick_document.h), so
// that a scene reads the same through either.
#ifndef Z3D_RENDER_DOCUMENT_BUILDER_H
#define Z3D_RENDER_DOCUMENT_BUILDER_H

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "move_text.h"
#include "scene_document.h"

namespace render::scene_document {

// Builds the document in one pass over the text, finding on the way the
// JSON pointer of a syntax error, of a number too large to be finite and of
// a key given twice in one object (a document keeps only one). The objects
// of every "events" array go to the Reader as soon as they are complete and
// leave no more than a null behind, so that the document stays small
// however many events a scene has.
class Builder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit Builder(EventSink& sink) : sink_(sink) {}

    bool null() { return leave_light() && value(nullptr); }
    bool boolean(bool v) { return leave_light() && value(v); }
    bool number_integer(number_integer_t v) { return number(Number::of(v)); }
    bool number_unsigned(number_unsigned_t v) { return number(Number::of(v)); }
    bool number_float(number_float_t v, const string_t&) {
        if (!std::isfinite(v)) {
            problem = "not a finite number";
            return false;
        }
        return number(Number::of(v));
    }
    bool string(string_t& v) { return leave_light() && value(std::move(v)); }
    bool binary(binary_t& v) { return leave_light() && value(json::binary_t(std::move(v))); }
    bool start_object(size_t) {
        if (frames_.size() >= MAX_SCENE_NESTING) return too_deep();
        if (!leave_light()) return false;
        if (!frames_.empty() && frames_.back().events) {
            // A move, most likely: read without a document.
            light_.reset();
            light_.active = true;
            frames_.push_back(Frame{true, {}, 0, false});
            light_.depth = frames_.size();
            return true;
        }
        refs_.push_back(place(json::object()));
        frames_.push_back(Frame{true, {}, 0, false});
        return true;
    }
    bool key(string_t& k) { return key(std::string_view(k)); }
    // The quick pass hands keys as views of its own buffer.
    bool key(std::string_view k) {
        if (light_.active && frames_.size() == light_.depth) {
            // Views: their lengths compared first, the bytes of a known length.
            const std::string_view name(k);
            using namespace std::string_view_literals;
            const int id = name == "time"sv ? 0 : name == "position"sv ? 1 : name == "velocity"sv ? 2 : -1;
            if (id >= 0) {
                frames_.back().light_key = id;
                frames_.back().keyed = true;
                if (light_.seen[id]) {
                    problem = "the key " + quoted_text(k) + " is given twice";
                    return false;
                }
                light_.seen[id] = true;
                light_.key = id;
                return true;
            }
        }
        if (!leave_light()) return false;
        Frame& f = frames_.back();
        f.key = k;
        f.light_key = -1;
        f.keyed = true;
        json& object = *refs_.back();
        if (object.contains(f.key)) {
            problem = "the key " + quoted_text(f.key) + " is given twice";
            return false;
        }
        slot_ = &object[f.key];
        return true;
    }
    bool end_object() {
        if (light_.active && frames_.size() == light_.depth && !light_.array_open) {
            if (finish_light()) {
                frames_.pop_back();
                return done();
            }
            if (!leave_light()) return false;
        }
        if (!leave_light()) return false;
        convert_event();
        frames_.pop_back();
        refs_.pop_back();
        return done();
    }
    bool start_array(size_t elements_given) {
        if (frames_.size() >= MAX_SCENE_NESTING) return too_deep();
        if (light_.active && frames_.size() == light_.depth && !light_.array_open && light_.key > 0 &&
            light_.count[light_.key - 1] == 0 && !light_.array_done[light_.key - 1]) {
            light_.array_open = true;
            frames_.push_back(Frame{false, {}, 0, false});
            return true;
        }
        if (!leave_light()) return false;
        // Most arrays are vectors of three: room for them from the start
        // spares the reallocations.
        json::array_t elements;
        elements.reserve(3);
        refs_.push_back(place(json(std::move(elements))));
        const bool events = events_array();
        if (events) reserve_entries(elements_given, frames_.size() == 2);
        frames_.push_back(Frame{false, {}, 0, events});
        return true;
    }
    bool end_array() {
        if (light_.active && light_.array_open && frames_.size() == light_.depth + 1) {
            light_.array_open = false;
            light_.array_done[light_.key - 1] = true;
            frames_.pop_back();
            return done();
        }
        if (!leave_light()) return false;
        frames_.pop_back();
        refs_.pop_back();
        return done();
    }
    bool parse_error(size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
        if (ex.id == 406) {
            // The position lies after the number; point at its start.
            error_position = position >= last_token.size() ? position - last_token.size() : position;
            problem = "number too large: not a finite number";
        } else {
            // Worded once the text is at hand (describe_syntax_error).
            syntax_error = true;
            error_position = position;
            error_token = last_token;
            problem = ex.what();
        }
        return false;
    }

    // True where the array about to start is /listener/events or
    // /sources/N/events, whose elements the quick pass may read as moves.
    bool opens_events() const { return !light_.active && events_array(); }

    // The events array just started has about this many elements: its
    // entries take room for them at once.
    void expect_elements(size_t elements) {
        if (!frames_.empty() && frames_.back().events && frames_.back().index == 0) reserve_entries(elements, frames_.size() == 3);
    }

    // A whole move, the next element of the events array being read, in one
    // call: kept as the object of the same members would keep it. False,
    // with nothing changed, where that object would not be kept as a move
    // (a value out of range): it is then to be read as any other.
    bool take_move(const MoveText& m) {
        if (light_.active || frames_.empty() || !frames_.back().events) return false;
        if (!(m.time >= 0.0 && m.time <= MAX_DURATION)) return false;
        if (m.has_position && !within(m.position, MAX_COORDINATE)) return false;
        if (m.has_velocity && !within(m.velocity, MAX_SPEED)) return false;
        const bool listener = frames_.size() == 3;
        const size_t index = frames_.back().index;
        keep_move(m.time, m.has_position ? m.position : nullptr, m.has_velocity ? m.velocity : nullptr, listener,
                  listener ? 0 : frames_[1].index, index);
        return done();
    }

    // The pointer of the value being read when the pass stopped.
    std::string pointer() const {
        std::string out;
        for (const Frame& f : frames_) {
            // Between its members, an object is itself the place.
            if (f.object && !f.keyed) break;
            out += '/';
            out += f.object ? escape_pointer_token(f.light_key >= 0 ? LIGHT_KEYS[f.light_key] : f.key)
                            : std::to_string(f.index);
        }
        return out;
    }

    json document;
    std::string problem;
    size_t error_position = 0;
    bool nested_too_deep = false; // its place is found in the text afterwards
    bool syntax_error = false;    // as the parser gave it: its count of bytes read, its token and message
    std::string error_token;

private:
    struct Frame {
        bool object;
        std::string key;    // objects: the key being read
        size_t index;       // arrays: the element being read
        bool events;        // arrays: /listener/events or /sources/N/events, whose objects are converted
        int light_key = -1; // objects read without a document: the key being read, of LIGHT_KEYS
        bool keyed = false; // objects: a key was read and its value is not complete
    };

    // No scene nests so deep; a document that did would cost stack and
    // memory wherever a value is copied or compared.
    bool too_deep() {
        nested_too_deep = true;
        problem = "nested more than " + std::to_string(MAX_SCENE_NESTING) +
                  " levels deep: a scene needs far fewer, and deeper values are not read";
        return false;
    }

    // An events array whose length the parser knows (simdjson's does;
    // nlohmann's gives -1) has room made for its moves at once: they then
    // grow without copies. Up to a bound, so that a huge array of anything
    // else costs no more than a scene of moves would.
    void reserve_entries(size_t elements, bool listener) {
        constexpr size_t MOST = size_t{1} << 16;
        if (elements == static_cast<size_t>(-1)) return;
        const size_t n = std::min(elements, MOST);
        Entries& e = sink_.entries_of(listener, listener ? 0 : frames_[1].index);
        e.moves.reserve(n);
        e.order.reserve(n);
        e.converted.reserve(n);
    }

    // The array starting here is /listener/events or /sources/N/events:
    // found once per array rather than per element.
    bool events_array() const {
        const size_t depth = frames_.size();
        if (depth == 2) {
            return frames_[0].object && frames_[0].key == "listener" && frames_[1].object && frames_[1].key == "events";
        }
        return depth == 3 && frames_[0].object && frames_[0].key == "sources" && !frames_[1].object &&
               frames_[1].index < static_cast<size_t>(MAX_SOURCES) && frames_[2].object && frames_[2].key == "events";
    }

    // A number as the parser gave it: an event read without a document
    // keeps it so, and makes a json value of it only if it needs one.
    struct Number {
        json::value_t type = json::value_t::null;
        union {
            int64_t integer;
            uint64_t unsigned_integer;
            double floating = 0.0;
        };
        static Number of(int64_t v) {
            Number n;
            n.type = json::value_t::number_integer;
            n.integer = v;
            return n;
        }
        static Number of(uint64_t v) {
            Number n;
            n.type = json::value_t::number_unsigned;
            n.unsigned_integer = v;
            return n;
        }
        static Number of(double v) {
            Number n;
            n.type = json::value_t::number_float;
            n.floating = v;
            return n;
        }
        double as_double() const {
            return type == json::value_t::number_integer    ? static_cast<double>(integer)
                   : type == json::value_t::number_unsigned ? static_cast<double>(unsigned_integer)
                                                            : floating;
        }
        json as_json() const {
            return type == json::value_t::number_integer    ? json(integer)
                   : type == json::value_t::number_unsigned ? json(unsigned_integer)
                                                            : json(floating);
        }
    };

    // An event object read straight from the parser: as long as it holds
    // nothing but "time", "position" and "velocity" with numbers, it needs
    // no document. Anything else turns it into one (leave_light), and the
    // Reader reads it as any other.
    struct Light {
        bool active = false;
        size_t depth = 0; // of its frame
        int key = -1;     // being read: 0 time, 1 position, 2 velocity
        bool seen[3] = {};
        bool has_time = false;
        Number time;
        Number vectors[2][3];
        size_t count[2] = {};
        bool array_open = false;
        bool array_done[2] = {};
        // What the next event starts from: the numbers are read only as
        // far as they are counted.
        void reset() {
            active = false;
            depth = 0;
            key = -1;
            seen[0] = seen[1] = seen[2] = false;
            has_time = false;
            count[0] = count[1] = 0;
            array_open = false;
            array_done[0] = array_done[1] = false;
        }
    };
    static constexpr const char* LIGHT_KEYS[3] = {"time", "position", "velocity"};

    // By value: a number comes in registers, not read back from memory the
    // caller has just written.
    bool number(Number v) {
        if (light_.active) {
            if (!light_.array_open && frames_.size() == light_.depth && light_.key == 0 && !light_.has_time) {
                light_.time = v;
                light_.has_time = true;
                return true;
            }
            if (light_.array_open && frames_.size() == light_.depth + 1 && light_.count[light_.key - 1] < 3) {
                const size_t k = static_cast<size_t>(light_.key - 1);
                light_.vectors[k][light_.count[k]++] = v;
                return done();
            }
        }
        return leave_light() && value(v.as_json());
    }

    static bool within(const double (&v)[3], double limit) {
        return v[0] >= -limit && v[0] <= limit && v[1] >= -limit && v[1] <= limit && v[2] >= -limit && v[2] <= limit;
    }

    // A complete move: kept, with nothing left in the document for it.
    bool finish_light() {
        const Light& l = light_;
        if (!l.seen[0] || !(l.seen[1] || l.seen[2]) || !l.has_time) return false;
        const double t = l.time.as_double();
        if (!(t >= 0.0 && t <= MAX_DURATION)) return false;
        double v[2][3];
        for (size_t k = 0; k < 2; ++k) {
            if (!l.seen[k + 1]) continue;
            if (!l.array_done[k] || l.count[k] != 3) return false;
            for (size_t i = 0; i < 3; ++i) v[k][i] = l.vectors[k][i].as_double();
            if (!within(v[k], k == 0 ? MAX_COORDINATE : MAX_SPEED)) return false;
        }
        const bool listener = frames_.size() == 4;
        keep_move(t, l.seen[1] ? v[0] : nullptr, l.seen[2] ? v[1] : nullptr, listener, listener ? 0 : frames_[1].index,
                  frames_[frames_.size() - 2].index);
        light_.active = false;
        return true;
    }

    void keep_move(double t, const double* position, const double* velocity, bool listener, size_t source, size_t index) {
        Move m;
        m.index = static_cast<uint32_t>(index);
        m.time = t;
        if (position) m.set_position(Vec3d{position[0], position[1], position[2]});
        if (velocity) m.set_velocity(Vec3d{velocity[0], velocity[1], velocity[2]});
        Entries& entries = sink_.entries_of(listener, source);
        entries.moves.push_back(m);
        entries.order.push_back(true);
        mark_converted(entries, index);
    }

    // Turns the event read so far into a document object, with an open
    // vector too when one was being read, so that parsing goes on as usual.
    bool leave_light() {
        if (!light_.active) return true;
        const Light l = light_;
        light_.reset();
        json object = json::object();
        if (l.seen[0] && l.has_time) object["time"] = l.time.as_json();
        for (size_t k = 0; k < 2; ++k) {
            if (!l.array_done[k]) continue;
            json a = json::array();
            for (size_t i = 0; i < l.count[k]; ++i) a.push_back(l.vectors[k][i].as_json());
            object[LIGHT_KEYS[k + 1]] = std::move(a);
        }
        json& array = *refs_.back();
        hold_place(array, frames_[l.depth - 2].index);
        array.push_back(std::move(object));
        json* o = &array.back();
        refs_.push_back(o);
        if (l.key >= 0) {
            const char* name = LIGHT_KEYS[l.key];
            if (l.array_open) {
                const size_t k = static_cast<size_t>(l.key - 1);
                json a = json::array();
                for (size_t i = 0; i < l.count[k]; ++i) a.push_back(l.vectors[k][i].as_json());
                (*o)[name] = std::move(a);
                refs_.push_back(&(*o)[name]);
            } else if (!o->contains(name)) {
                // The key was read, its value comes now.
                slot_ = &(*o)[name];
            }
        }
        return true;
    }

    static void mark_converted(Entries& entries, size_t index) {
        if (entries.converted.size() == index) {
            entries.converted.push_back(true); // the usual case: each element in turn
            return;
        }
        if (entries.converted.size() < index) entries.converted.resize(index + 1, false);
        entries.converted[index] = true;
    }

    // Moves leave nothing in their events array; an element after them that
    // does go in takes its own index, the moves' places holding nulls.
    static void hold_place(json& array, size_t index) {
        while (array.size() < index) array.push_back(nullptr);
    }

    // Where a new value goes: the document, the next element of an array
    // or the value of the key just read.
    json* place(json&& v) {
        if (refs_.empty()) {
            document = std::move(v);
            return &document;
        }
        json& parent = *refs_.back();
        if (parent.is_array()) {
            if (frames_.back().events) hold_place(parent, frames_.back().index);
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool value(json&& v) {
        place(std::move(v));
        return done();
    }
    // A value is complete: the array around it moves on to the next element.
    bool done() {
        if (!frames_.empty()) {
            Frame& f = frames_.back();
            if (f.object) {
                f.keyed = false;
            } else {
                ++f.index;
            }
        }
        return true;
    }

    // An object just read as an element of /listener/events or of
    // /sources/N/events becomes an event or a move now.
    void convert_event() {
        const size_t depth = frames_.size();
        bool listener = false;
        size_t source = 0;
        if (depth == 4 && frames_[0].object && frames_[0].key == "listener" && frames_[1].object &&
            frames_[1].key == "events" && !frames_[2].object) {
            listener = true;
        } else if (depth == 5 && frames_[0].object && frames_[0].key == "sources" && !frames_[1].object &&
                   frames_[2].object && frames_[2].key == "events" && !frames_[3].object &&
                   frames_[1].index < static_cast<size_t>(MAX_SOURCES)) {
            source = frames_[1].index;
        } else {
            return;
        }
        const size_t index = frames_[depth - 2].index;
        // The array's pointer, made once per array.
        if (listener != array_listener_ || source != array_source_ || array_ptr_.empty()) {
            array_ptr_ = listener ? "/listener/events" : "/sources/" + std::to_string(source) + "/events";
            array_listener_ = listener;
            array_source_ = source;
        }
        Entries& entries = sink_.entries_of(listener, source);
        sink_.entry(*refs_.back(), array_ptr_, static_cast<uint32_t>(index), listener, entries);
        mark_converted(entries, index);
        *refs_.back() = nullptr;
    }

    EventSink& sink_;
    Light light_;
    std::string array_ptr_;
    bool array_listener_ = false;
    size_t array_source_ = 0;
    std::vector<json*> refs_;
    std::vector<Frame> frames_;
    json* slot_ = nullptr;
};

} // namespace render::scene_document

#endif // Z3D_RENDER_DOCUMENT_BUILDER_H
