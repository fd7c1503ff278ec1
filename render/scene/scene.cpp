#include "scene.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "interrupts.h"
#include "json_errors.h"
#include "message_text.h"

namespace render {

namespace {

// A message stays one readable line whatever the scene holds: its parts
// printable, a place (a JSON pointer can be as deep as the text) and a
// problem cut in the middle when they are long.
constexpr size_t MAX_FILE_CHARACTERS = 300;
constexpr size_t MAX_WHERE_CHARACTERS = 160;
constexpr size_t MAX_PROBLEM_CHARACTERS = 600;

std::string message_of(const std::string& file, const std::string& where, const std::string& problem) {
    return file + ": " + (where.empty() ? std::string() : where + ": ") + problem;
}

} // namespace

SceneError::SceneError(std::string file, std::string where, std::string problem)
    : SceneError(Shown{}, shortened(printable(file), MAX_FILE_CHARACTERS), shortened(printable(where), MAX_WHERE_CHARACTERS),
                 shortened(printable(problem), MAX_PROBLEM_CHARACTERS)) {}

SceneError::SceneError(Shown, std::string file, std::string where, std::string problem)
    : std::runtime_error(message_of(file, where, problem)), file_(std::move(file)), where_(std::move(where)),
      problem_(std::move(problem)) {}

namespace {

using nlohmann::json;

constexpr double MAX_COORDINATE = 1e9;    // units; the module holds 32-bit floats
constexpr double MAX_SPEED = 1e9;         // units per second
constexpr double MAX_SOUND_SECONDS = 600.0;

std::string escape_pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

std::string child(const std::string& ptr, std::string_view key) { return ptr + "/" + escape_pointer_token(key); }
std::string child(const std::string& ptr, size_t index) { return ptr + "/" + std::to_string(index); }

// The key a pointer ends in, quoted, as a message names the field.
std::string field_name(std::string_view ptr) {
    std::string key;
    const std::string_view token = ptr.substr(ptr.rfind('/') + 1);
    for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size()) {
            key += token[++i] == '1' ? '/' : '~';
        } else {
            key += token[i];
        }
    }
    return quoted_text(key);
}

// Shown where a value is the document itself.
std::string place(const std::string& ptr) { return ptr.empty() ? std::string("the document") : ptr; }

std::string format_number(double v) {
    std::ostringstream s;
    s.precision(10);
    s << v;
    return s.str();
}

std::string type_word(const json& j) {
    switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    default: return "an unsupported value";
    }
}

// The elements of one "events" array, converted while the document is
// read so that the document never holds them all.
struct Entries {
    std::vector<Event> events; // in the array's order
    std::vector<Move> moves;   // in the array's order
    std::vector<bool> order;   // per converted element: a move or an event
    std::vector<bool> converted; // per element of the array
};

// Reads one scene document; every check names the place it looked at.
class Reader {
public:
    Reader(std::string label, std::filesystem::path folder) : label_(std::move(label)), folder_(std::move(folder)) {}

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

    Velocity velocity(const json& j, const std::string& ptr) const {
        Velocity v;
        if (j.is_object()) {
            expect_object(j, ptr, {"direction", "speed"});
            if (!j.contains("direction") || !j.contains("speed")) {
                fail(ptr, "a velocity given as an object needs both \"direction\" and \"speed\"");
            }
            v.by_direction = true;
            v.direction = vec(j["direction"], child(ptr, "direction"), MAX_SPEED);
            v.speed = number(j["speed"], child(ptr, "speed"), -MAX_SPEED, MAX_SPEED);
            v.vector = Vec3d{v.direction.x * v.speed, v.direction.y * v.speed, v.direction.z * v.speed};
            for (double c : {v.vector.x, v.vector.y, v.vector.z}) {
                if (std::fabs(c) > MAX_SPEED) {
                    fail(ptr, "direction times speed exceeds " + format_number(MAX_SPEED) + " units per second");
                }
            }
            return v;
        }
        if (!j.is_array()) {
            fail(ptr, "expected a velocity: [x, y, z] in units per second or {\"direction\": [x, y, z], \"speed\": s}, got " +
                          type_word(j));
        }
        v.vector = vec(j, ptr, MAX_SPEED);
        return v;
    }

    std::filesystem::path sound_file(const json& j, const std::string& ptr) const {
        const std::string name = string(j, ptr);
        if (name.empty()) {
            fail(ptr, "empty file name");
        }
        std::filesystem::path p(name);
        if (p.is_relative()) {
            p = (folder_ / p).lexically_normal();
        }
        std::error_code ec;
        const auto st = std::filesystem::status(p, ec);
        if (ec || !std::filesystem::exists(st)) {
            fail(ptr, "sound file " + p.string() + " does not exist");
        }
        if (!std::filesystem::is_regular_file(st)) {
            fail(ptr, "sound file " + p.string() + " is not a regular file");
        }
        std::ifstream probe(p, std::ios::binary);
        if (!probe) {
            fail(ptr, "sound file " + p.string() + " cannot be read");
        }
        return p;
    }

    SoundRecipe sound(const json& j, const std::string& ptr) const {
        SoundRecipe s;
        s.where = ptr;
        if (!j.is_object()) {
            fail(ptr, "expected an object with a \"type\" (file, tone, noise or chirp), got " + type_word(j));
        }
        if (!j.contains("type")) {
            fail(ptr, "missing \"type\": one of file, tone, noise, chirp");
        }
        const std::string type = string(j["type"], child(ptr, "type"));
        if (type == "file") {
            expect_object(j, ptr, {"type", "path", "downmix"});
            if (!j.contains("path")) {
                fail(ptr, "a file sound needs a \"path\"");
            }
            s.kind = SoundRecipe::Kind::file;
            if (j.contains("downmix")) {
                s.downmix = boolean(j["downmix"], child(ptr, "downmix"));
            }
            s.path = sound_file(j["path"], child(ptr, "path"));
            return s;
        }
        if (type == "tone") {
            expect_object(j, ptr, {"type", "frequency", "duration", "rate", "width", "amplitude", "fade"});
            s.kind = SoundRecipe::Kind::tone;
        } else if (type == "noise") {
            expect_object(j, ptr, {"type", "seed", "duration", "rate", "width", "amplitude", "fade"});
            s.kind = SoundRecipe::Kind::noise;
        } else if (type == "chirp") {
            expect_object(j, ptr, {"type", "from", "to", "duration", "rate", "width", "amplitude", "fade"});
            s.kind = SoundRecipe::Kind::chirp;
        } else {
            fail(child(ptr, "type"), "unknown sound type " + quoted_text(type) + " (expected file, tone, noise or chirp)");
        }
        if (j.contains("duration")) {
            s.duration = seconds(j["duration"], child(ptr, "duration"), MAX_SOUND_SECONDS);
            if (s.duration <= 0.0) {
                fail(child(ptr, "duration"), "a sound must last longer than 0 s");
            }
        }
        if (j.contains("rate")) {
            s.rate = static_cast<int32_t>(integer(j["rate"], child(ptr, "rate"), 1000, 96000));
        }
        if (j.contains("width")) {
            s.width = static_cast<int32_t>(integer(j["width"], child(ptr, "width"), 8, 16));
            if (s.width != 8 && s.width != 16) {
                fail(child(ptr, "width"), "the width must be 8 or 16 bits");
            }
        }
        if (j.contains("amplitude")) {
            s.amplitude = number(j["amplitude"], child(ptr, "amplitude"), 0.0, 1.0);
        }
        if (j.contains("fade")) {
            s.fade = seconds(j["fade"], child(ptr, "fade"), MAX_SOUND_SECONDS);
        }
        if (2.0 * s.fade > s.duration) {
            fail(child(ptr, "fade"), "the fade-in and fade-out (" + format_number(s.fade) +
                                         " s each) are longer than the sound (" + format_number(s.duration) + " s)");
        }
        if (s.duration * s.rate < 1.0) {
            fail(child(ptr, "duration"), "the sound is shorter than one sample");
        }
        const double nyquist = s.rate / 2.0;
        auto frequency = [&](const char* key, double& out) {
            if (j.contains(key)) {
                out = number(j[key], child(ptr, key), 0.0, 96000.0, "a frequency in Hz");
            }
            if (out <= 0.0 || out >= nyquist) {
                fail(child(ptr, key), "the frequency " + format_number(out) + " Hz must lie between 0 and half the rate (" +
                                          format_number(nyquist) + " Hz)");
            }
        };
        if (s.kind == SoundRecipe::Kind::tone) {
            frequency("frequency", s.frequency);
        } else if (s.kind == SoundRecipe::Kind::chirp) {
            frequency("from", s.from);
            frequency("to", s.to);
        } else if (j.contains("seed")) {
            s.seed = static_cast<uint64_t>(integer(j["seed"], child(ptr, "seed"), 0, (int64_t{1} << 53)));
        }
        return s;
    }

    Distances distances(const json& j, const std::string& ptr) const {
        expect_object(j, ptr, {"max", "min", "third", "fourth"});
        Distances d;
        if (j.contains("max")) d.max = number(j["max"], child(ptr, "max"), 0.0, MAX_COORDINATE);
        if (j.contains("min")) d.min = number(j["min"], child(ptr, "min"), 0.0, MAX_COORDINATE);
        if (j.contains("third")) d.third = number(j["third"], child(ptr, "third"), -MAX_COORDINATE, MAX_COORDINATE);
        if (j.contains("fourth")) d.fourth = number(j["fourth"], child(ptr, "fourth"), -MAX_COORDINATE, MAX_COORDINATE);
        return d;
    }

    LoopBlock loop_block(const json& j, const std::string& ptr) const {
        expect_object(j, ptr, {"start", "end"});
        LoopBlock b;
        if (j.contains("start")) b.start = seconds(j["start"], child(ptr, "start"), MAX_SOUND_SECONDS);
        if (j.contains("end")) {
            b.end = seconds(j["end"], child(ptr, "end"), MAX_SOUND_SECONDS);
            if (*b.end <= b.start) {
                fail(child(ptr, "end"), "the loop must end after it starts (" + format_number(b.start) + " s)");
            }
        }
        return b;
    }

    Reverb reverb(const json& j, const std::string& ptr) const {
        expect_object(j, ptr, {"Effect volume", "Reflect time", "Decay time"});
        Reverb r;
        if (j.contains("Effect volume")) r.effect_volume = number(j["Effect volume"], child(ptr, "Effect volume"), 0.0, 1.0);
        if (j.contains("Reflect time")) r.reflect_time = seconds(j["Reflect time"], child(ptr, "Reflect time"), 1.0);
        if (j.contains("Decay time")) r.decay_time = seconds(j["Decay time"], child(ptr, "Decay time"), 30.0);
        return r;
    }

    // The settings found among an object's keys (the caller has checked
    // which keys the object may have).
    Settings settings(const json& j, const std::string& ptr) const {
        Settings s;
        auto has = [&](const char* key) { return j.contains(key); };
        if (has("volume")) s.volume = static_cast<int32_t>(integer(j["volume"], child(ptr, "volume"), 0, 127));
        if (has("playback_rate"))
            s.playback_rate = static_cast<int32_t>(integer(j["playback_rate"], child(ptr, "playback_rate"), 100, 192000));
        if (has("loop_count"))
            s.loop_count = static_cast<int32_t>(integer(j["loop_count"], child(ptr, "loop_count"), 0, 1000000));
        if (has("offset")) s.offset = seconds(j["offset"], child(ptr, "offset"), MAX_SOUND_SECONDS);
        if (has("loop_block")) s.loop_block = loop_block(j["loop_block"], child(ptr, "loop_block"));
        if (has("distances")) s.distances = distances(j["distances"], child(ptr, "distances"));
        if (has("position")) s.position = vec(j["position"], child(ptr, "position"));
        if (has("velocity")) s.velocity = velocity(j["velocity"], child(ptr, "velocity"));
        if (has("face")) s.face = vec(j["face"], child(ptr, "face"));
        if (has("up")) s.up = vec(j["up"], child(ptr, "up"));
        if (has("auto_update")) s.auto_update = boolean(j["auto_update"], child(ptr, "auto_update"));
        if (has("update_position"))
            s.update_position = seconds(j["update_position"], child(ptr, "update_position"), MAX_DURATION);
        if (has("reverb")) s.reverb = reverb(j["reverb"], child(ptr, "reverb"));
        return s;
    }

    std::vector<Keyframe> path(const json& j, const std::string& ptr, bool listener) const {
        if (!j.is_array() || j.empty()) {
            fail(ptr, "expected a non-empty array of keyframes {\"time\": s, \"position\": [x, y, z]}, got " +
                          (j.is_array() ? std::string("an empty array") : type_word(j)));
        }
        std::vector<Keyframe> frames;
        for (size_t i = 0; i < j.size(); ++i) {
            const std::string p = child(ptr, i);
            const json& k = j[i];
            if (listener) {
                expect_object(k, p, {"time", "position", "face"});
            } else {
                expect_object(k, p, {"time", "position"});
            }
            if (!k.contains("time") || !k.contains("position")) {
                fail(p, "a keyframe needs \"time\" and \"position\"");
            }
            Keyframe f;
            f.time = seconds(k["time"], child(p, "time"));
            f.position = vec(k["position"], child(p, "position"));
            if (k.contains("face")) {
                f.face = vec(k["face"], child(p, "face"));
            }
            if (!frames.empty()) {
                if (f.time <= frames.back().time) {
                    fail(child(p, "time"), "keyframe times must increase (" + format_number(f.time) + " s follows " +
                                               format_number(frames.back().time) + " s)");
                }
                if (f.face.has_value() != frames.front().face.has_value()) {
                    fail(p, "either every keyframe gives \"face\" or none does");
                }
                const double dt = f.time - frames.back().time;
                const Vec3d& a = frames.back().position;
                for (double d : {f.position.x - a.x, f.position.y - a.y, f.position.z - a.z}) {
                    if (std::fabs(d / dt) > MAX_SPEED) {
                        fail(p, "moving here from the keyframe before needs more than " + format_number(MAX_SPEED) +
                                    " units per second");
                    }
                }
            }
            frames.push_back(f);
        }
        return frames;
    }

    // One element of an "events" array, converted as soon as the parser
    // has read it: a Move when it only moves its object, else an Event.
    void entry(const json& e, const std::string& array_ptr, uint32_t index, bool listener, Entries& out) const {
        // Most elements are moves: they are read without their pointer,
        // which is made only for a message or an event that keeps it.
        if (e.is_object() && e.size() <= 3) {
            const auto time = e.find("time");
            const auto position = e.find("position");
            const auto velocity = e.find("velocity");
            const size_t found = (time != e.end()) + (position != e.end()) + (velocity != e.end());
            if (found == e.size() && time != e.end() && found >= 2 && fast_seconds(*time) &&
                (position == e.end() || fast_vec(*position, MAX_COORDINATE)) &&
                (velocity == e.end() || fast_vec(*velocity, MAX_SPEED))) {
                Move m;
                m.index = index;
                m.time = time->get<double>();
                if (position != e.end()) {
                    m.set_position(vec_of(*position));
                }
                if (velocity != e.end()) {
                    m.set_velocity(vec_of(*velocity));
                }
                out.moves.push_back(m);
                out.order.push_back(true);
                return;
            }
        }
        const std::string p = child(array_ptr, index);
        if (listener) {
            expect_object(e, p, {"time", "position", "velocity", "face", "up", "auto_update", "update_position"});
        } else {
            expect_object(e, p, {"time", "action", "volume", "playback_rate", "loop_count", "offset", "loop_block",
                                 "distances", "position", "velocity", "face", "up", "auto_update", "update_position",
                                 "reverb"});
        }
        const auto time = e.find("time");
        if (time == e.end()) {
            fail(p, "an event needs a \"time\"");
        }
        const size_t settings_given = e.size() - 1 - (e.contains("comment") ? 1 : 0);
        const auto position = e.find("position");
        const auto velocity = e.find("velocity");
        const size_t moving = (position != e.end() ? 1 : 0) + (velocity != e.end() && velocity->is_array() ? 1 : 0);
        if (settings_given > 0 && settings_given == moving) {
            Move m;
            m.index = index;
            m.time = fast_seconds(*time) ? time->get<double>() : seconds(*time, child(p, "time"));
            if (position != e.end()) {
                m.set_position(fast_vec(*position, MAX_COORDINATE) ? vec_of(*position) : vec(*position, child(p, "position")));
            }
            if (velocity != e.end()) {
                m.set_velocity(fast_vec(*velocity, MAX_SPEED) ? vec_of(*velocity)
                                                              : vec(*velocity, child(p, "velocity"), MAX_SPEED));
            }
            out.moves.push_back(m);
            out.order.push_back(true);
            return;
        }
        Event ev;
        ev.where = p;
        ev.time = seconds(*time, child(p, "time"));
        if (e.contains("action")) {
            const std::string a = string(e["action"], child(p, "action"));
            if (a == "start") ev.action = Action::start;
            else if (a == "stop") ev.action = Action::stop;
            else if (a == "resume") ev.action = Action::resume;
            else if (a == "end") ev.action = Action::end;
            else fail(child(p, "action"), "unknown action " + quoted_text(a) + " (expected start, stop, resume or end)");
        }
        ev.settings = settings(e, p);
        if (settings_given < 1) {
            fail(p, "the event does nothing: give an action or a setting besides \"time\"");
        }
        out.events.push_back(std::move(ev));
        out.order.push_back(false);
    }

    // A valid value, checked without building its pointer; anything else
    // goes the long way, which names the problem.
    static bool fast_seconds(const json& j) {
        if (!j.is_number()) return false;
        const double v = j.get<double>();
        return v >= 0.0 && v <= MAX_DURATION;
    }
    static bool fast_vec(const json& j, double limit) {
        if (!j.is_array() || j.size() != 3) return false;
        for (const json& c : j) {
            if (!c.is_number()) return false;
            const double v = c.get<double>();
            if (!(v >= -limit && v <= limit)) return false;
        }
        return true;
    }
    static Vec3d vec_of(const json& j) { return Vec3d{j[0].get<double>(), j[1].get<double>(), j[2].get<double>()}; }

    // The object's "events" array, whose objects the parser has converted
    // already (what remains in it are the elements that were no objects).
    // Events and moves come back in time order; `head` are events that
    // come before the array's at the same time.
    void events(const json& j, const std::string& ptr, Entries* done, std::vector<Event> head, std::vector<Event>& events,
                std::vector<Move>& moves) const {
        if (!j.is_array()) {
            fail(ptr, "expected an array of events, got " + type_word(j));
        }
        // The array holds what was not converted (and nulls before it); the
        // moves after its last such element are not in it at all.
        const size_t length = std::max(j.size(), done ? done->converted.size() : size_t{0});
        for (size_t i = 0; i < length; ++i) {
            const bool converted = done && i < done->converted.size() && done->converted[i];
            if (!converted || (i < j.size() && !j[i].is_null())) {
                // Named where it lies: a copy of a deep value would be as deep.
                fail(child(ptr, i), "expected an object, got " + (i < j.size() ? type_word(j[i]) : std::string("null")));
            }
        }
        Entries none;
        Entries& e = done ? *done : none;
        // Stable by time: the head first, then the array in its order.
        struct Slot {
            double time;
            bool move;
            size_t at;
        };
        std::vector<Slot> slots;
        slots.reserve(head.size() + e.order.size());
        for (size_t i = 0; i < head.size(); ++i) slots.push_back({head[i].time, false, i});
        size_t next_event = head.size();
        size_t next_move = 0;
        for (bool is_move : e.order) {
            if (is_move) {
                slots.push_back({e.moves[next_move].time, true, next_move});
                ++next_move;
            } else {
                slots.push_back({e.events[next_event - head.size()].time, false, next_event});
                ++next_event;
            }
        }
        // Mostly in time order already; then the moves keep their order and
        // stay where they are.
        const auto earlier = [](const Slot& a, const Slot& b) { return a.time < b.time; };
        const bool in_order = std::is_sorted(slots.begin(), slots.end(), earlier);
        if (!in_order) std::stable_sort(slots.begin(), slots.end(), earlier);
        events.clear();
        moves.clear();
        events.reserve(head.size() + e.events.size());
        if (in_order) {
            moves = std::move(e.moves);
        } else {
            moves.reserve(e.moves.size());
        }
        for (const Slot& slot : slots) {
            if (slot.move) {
                const uint32_t after = static_cast<uint32_t>(events.size());
                if (in_order) {
                    moves[slot.at].after = after;
                } else {
                    Move m = e.moves[slot.at];
                    m.after = after;
                    moves.push_back(m);
                }
            } else if (slot.at < head.size()) {
                events.push_back(std::move(head[slot.at]));
            } else {
                events.push_back(std::move(e.events[slot.at - head.size()]));
            }
        }
        e = Entries{};
    }

    bool path_velocity(const json& j, const std::string& ptr) const {
        if (!j.contains("path_velocity")) {
            return true;
        }
        if (!j.contains("path")) {
            fail(child(ptr, "path_velocity"), "\"path_velocity\" needs a \"path\"");
        }
        return boolean(j["path_velocity"], child(ptr, "path_velocity"));
    }

    // A path drives the position and velocity; nothing else may move the object.
    void check_path_conflicts(const json& j, const std::string& ptr) const {
        if (!j.contains("path")) {
            return;
        }
        for (const char* key : {"position", "velocity", "auto_update"}) {
            if (j.contains(key)) {
                fail(child(ptr, key), std::string("\"") + key + "\" cannot be given together with \"path\", which moves the object");
            }
        }
    }

    // What the events of an object that follows a path may not change.
    void check_event_conflicts(const json& j, const std::string& ptr, const std::vector<Event>& events,
                               const std::vector<Move>& moves) const {
        if (!j.contains("path")) {
            return;
        }
        for (const Event& e : events) {
            const Settings& s = e.settings;
            const char* key = s.position ? "position" : s.velocity ? "velocity" : s.auto_update ? "auto_update"
                              : s.update_position ? "update_position" : nullptr;
            if (key && e.where.rfind(ptr + "/events/", 0) == 0) {
                fail(child(e.where, key), std::string("\"") + key + "\" cannot be changed on an object that follows a \"path\"");
            }
        }
        for (const Move& m : moves) {
            fail(child(child(child(ptr, "events"), m.index), m.has_position ? "position" : "velocity"),
                 std::string("\"") + (m.has_position ? "position" : "velocity") +
                     "\" cannot be changed on an object that follows a \"path\"");
        }
    }

    Listener listener(const json& j, const std::string& ptr) {
        expect_object(j, ptr, {"position", "face", "up", "velocity", "auto_update", "path", "path_velocity", "events"});
        check_path_conflicts(j, ptr);
        Listener l;
        l.initial = settings(j, ptr);
        if (j.contains("path")) l.path = path(j["path"], child(ptr, "path"), true);
        l.path_velocity = path_velocity(j, ptr);
        if (j.contains("events")) events(j["events"], child(ptr, "events"), &listener_entries_, {}, l.events, l.moves);
        check_event_conflicts(j, ptr, l.events, l.moves);
        return l;
    }

    Source source(const json& j, const std::string& ptr, size_t index) {
        expect_object(j, ptr, {"name", "sound", "start", "stop", "resume", "end", "volume", "playback_rate", "loop_count",
                               "offset", "loop_block", "distances", "position", "velocity", "face", "up", "auto_update",
                               "path", "path_velocity", "reverb", "events"});
        if (!j.contains("sound")) {
            fail(ptr, "a source needs a \"sound\"");
        }
        check_path_conflicts(j, ptr);
        Source s;
        s.where = ptr;
        s.name = j.contains("name") ? string(j["name"], child(ptr, "name")) : "source " + std::to_string(index + 1);
        if (s.name.empty()) {
            fail(child(ptr, "name"), "the name is empty");
        }
        if (std::any_of(s.name.begin(), s.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
            fail(child(ptr, "name"), "the name holds control characters");
        }
        s.sound = sound(j["sound"], child(ptr, "sound"));
        s.initial = settings(j, ptr);
        if (j.contains("path")) s.path = path(j["path"], child(ptr, "path"), false);
        s.path_velocity = path_velocity(j, ptr);
        Entries* done = index < source_entries_.size() ? &source_entries_[index] : nullptr;
        bool started_by_event = false;
        if (done) {
            for (const Event& e : done->events) {
                started_by_event = started_by_event || e.action == Action::start;
            }
        }
        std::vector<Event> actions;
        auto action = [&](const char* key, Action a) {
            if (j.contains(key)) {
                Event e;
                e.where = child(ptr, key);
                e.time = seconds(j[key], e.where);
                e.action = a;
                actions.push_back(e);
            }
        };
        action("start", Action::start);
        action("stop", Action::stop);
        action("resume", Action::resume);
        action("end", Action::end);
        if (!j.contains("start") && !started_by_event) {
            actions.insert(actions.begin(), Event{0.0, Action::start, {}, child(ptr, "start")});
        }
        auto find = [&](Action a) -> const Event* {
            for (const Event& e : actions) {
                if (e.action == a) return &e;
            }
            return nullptr;
        };
        const Event* start = find(Action::start);
        const Event* stop = find(Action::stop);
        const Event* resume = find(Action::resume);
        const Event* end = find(Action::end);
        if (start) {
            for (const Event* later : {stop, resume, end}) {
                if (later && later->time < start->time) {
                    fail(later->where, "comes before the start (" + format_number(start->time) + " s)");
                }
            }
        }
        if (resume && !stop) {
            fail(resume->where, "\"resume\" needs a \"stop\" before it");
        }
        if (resume && stop && resume->time < stop->time) {
            fail(resume->where, "comes before the stop (" + format_number(stop->time) + " s)");
        }
        if (j.contains("events")) {
            events(j["events"], child(ptr, "events"), done, std::move(actions), s.events, s.moves);
        } else {
            std::stable_sort(actions.begin(), actions.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
            s.events = std::move(actions);
        }
        check_event_conflicts(j, ptr, s.events, s.moves);
        return s;
    }

    Scene scene(const json& j) {
        Scene sc;
        sc.label = label_;
        expect_object(j, "", {"duration", "rate", "preferences", "listener", "sources"});
        if (j.contains("duration")) {
            sc.duration = seconds(j["duration"], "/duration");
            if (sc.duration <= 0.0) {
                fail("/duration", "the scene must last longer than 0 s");
            }
        }
        if (j.contains("rate")) {
            sc.rate = static_cast<int32_t>(integer(j["rate"], "/rate", MIN_OUTPUT_RATE, MAX_OUTPUT_RATE));
        }
        if (j.contains("preferences")) {
            const json& p = j["preferences"];
            expect_object(p, "/preferences", {"Maximum supported samples", "Rear advance samples"});
            if (p.contains("Maximum supported samples")) {
                sc.max_samples = static_cast<int32_t>(
                    integer(p["Maximum supported samples"], "/preferences/Maximum supported samples", 1, MAX_SOURCES));
            }
            if (p.contains("Rear advance samples")) {
                sc.rear_advance =
                    static_cast<int32_t>(integer(p["Rear advance samples"], "/preferences/Rear advance samples", 0, 65536));
            }
        }
        if (j.contains("listener")) {
            sc.listener = listener(j["listener"], "/listener");
        }
        if (j.contains("sources")) {
            const json& s = j["sources"];
            if (!s.is_array()) {
                fail("/sources", "expected an array of sources, got " + type_word(s));
            }
            if (s.size() > static_cast<size_t>(MAX_SOURCES)) {
                fail("/sources", std::to_string(s.size()) + " sources: the module plays at most " +
                                     std::to_string(MAX_SOURCES));
            }
            for (size_t i = 0; i < s.size(); ++i) {
                sc.sources.push_back(source(s[i], child(std::string("/sources"), i), i));
            }
        }
        if (sc.max_samples && static_cast<size_t>(*sc.max_samples) < sc.sources.size()) {
            fail("/preferences/Maximum supported samples",
                 std::to_string(*sc.max_samples) + " samples are too few for the scene's " +
                     std::to_string(sc.sources.size()) + " sources");
        }
        return sc;
    }

    // What the parser converted of each object's "events" as it read them.
    Entries& entries_of(bool listener, size_t source) {
        if (listener) return listener_entries_;
        if (source_entries_.size() <= source) source_entries_.resize(source + 1);
        return source_entries_[source];
    }

private:
    std::string label_;
    std::filesystem::path folder_;
    Entries listener_entries_;
    std::vector<Entries> source_entries_;
};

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

    explicit Builder(Reader& reader) : reader_(reader) {}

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
    bool key(string_t& k) {
        if (light_.active && frames_.size() == light_.depth) {
            const int id = k == "time" ? 0 : k == "position" ? 1 : k == "velocity" ? 2 : -1;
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
    bool start_array(size_t) {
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

    // The pointer of the value being read when the pass stopped.
    std::string pointer() const {
        std::string out;
        for (const Frame& f : frames_) {
            // Between its members, an object is itself the place.
            if (f.object && !f.keyed) break;
            out += f.object ? "/" + escape_pointer_token(f.light_key >= 0 ? LIGHT_KEYS[f.light_key] : f.key)
                            : "/" + std::to_string(f.index);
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

    // A complete move: kept, with nothing left in the document for it.
    bool finish_light() {
        const Light& l = light_;
        if (!l.seen[0] || !(l.seen[1] || l.seen[2]) || !l.has_time) return false;
        const double t = l.time.as_double();
        if (!(t >= 0.0 && t <= MAX_DURATION)) return false;
        Vec3d v[2];
        for (size_t k = 0; k < 2; ++k) {
            if (!l.seen[k + 1]) continue;
            if (!l.array_done[k] || l.count[k] != 3) return false;
            const double limit = k == 0 ? MAX_COORDINATE : MAX_SPEED;
            double c[3];
            for (size_t i = 0; i < 3; ++i) {
                c[i] = l.vectors[k][i].as_double();
                if (!(c[i] >= -limit && c[i] <= limit)) return false;
            }
            v[k] = Vec3d{c[0], c[1], c[2]};
        }
        const bool listener = frames_.size() == 4;
        const size_t source = listener ? 0 : frames_[1].index;
        const size_t index = frames_[frames_.size() - 2].index;
        Move m;
        m.index = static_cast<uint32_t>(index);
        m.time = t;
        if (l.seen[1]) m.set_position(v[0]);
        if (l.seen[2]) m.set_velocity(v[1]);
        Entries& entries = reader_.entries_of(listener, source);
        entries.moves.push_back(m);
        entries.order.push_back(true);
        mark_converted(entries, index);
        light_.active = false;
        return true;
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
        Entries& entries = reader_.entries_of(listener, source);
        reader_.entry(*refs_.back(), array_ptr_, static_cast<uint32_t>(index), listener, entries);
        mark_converted(entries, index);
        *refs_.back() = nullptr;
    }

    Reader& reader_;
    Light light_;
    std::string array_ptr_;
    bool array_listener_ = false;
    size_t array_source_ = 0;
    std::vector<json*> refs_;
    std::vector<Frame> frames_;
    json* slot_ = nullptr;
};

} // namespace

Scene parse_scene(std::string_view text, const std::string& label, const std::filesystem::path& folder) {
    Reader reader(label, folder);
    Builder builder(reader);
    if (!json::sax_parse(text, &builder)) {
        std::string where = builder.pointer();
        bool placed = builder.error_position > 0;
        if (builder.nested_too_deep) {
            builder.error_position = nesting_offset(text, MAX_SCENE_NESTING);
            placed = true;
        }
        if (builder.syntax_error) {
            const JsonSyntaxError e = describe_syntax_error(text, builder.error_position, builder.error_token, builder.problem);
            builder.error_position = e.offset;
            builder.problem = e.problem;
            placed = true;
        }
        if (placed) {
            where = line_and_column(text, builder.error_position) + (where.empty() ? "" : " (at " + where + ")");
        }
        throw SceneError(label, where, builder.problem.empty() ? "not valid JSON" : builder.problem);
    }
    if (const std::optional<JsonSyntaxError> after = content_after_document(text)) {
        throw SceneError(label, line_and_column(text, after->offset), after->problem);
    }
    return reader.scene(builder.document);
}


namespace {

std::string size_text(uint64_t bytes) {
    std::ostringstream o;
    o.precision(3);
    o << static_cast<double>(bytes) / (1024.0 * 1024.0) << " MiB";
    return o.str();
}

// What a failed system call says, as the C library words it.
std::string system_error_text(int error) { return std::generic_category().message(error); }

// The whole of a file descriptor, refused once it holds more than a scene
// may. Read with read(2) so that a failure is named as such (a closed
// standard input, a folder behind a redirection) rather than taken for an
// empty text.
std::string read_text(int fd, const std::string& label, uintmax_t expected = 0) {
    std::string text;
    text.reserve(static_cast<size_t>(std::min<uintmax_t>(expected, MAX_SCENE_BYTES)));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got == 0) break;
        if (got < 0) {
            const int error = errno;
            // A signal that asks to stop ends the read; the caller says so.
            if (error == EINTR && stop_flag().load() == 0) continue;
            throw SceneError(label, "", "read error: " + system_error_text(error));
        }
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > MAX_SCENE_BYTES) {
            throw SceneError(label, "", "more than " + size_text(MAX_SCENE_BYTES) + ": larger scenes are refused");
        }
    }
    return text;
}

// The text and the document are gone once the scene is read; what the
// allocator keeps of them would only add to the render's footprint.
void give_back_memory() { ::malloc_trim(0); }

} // namespace

Scene load_scene(const std::filesystem::path& file) {
    if (file == "-") {
        // Sound files named in a scene from a pipe resolve against the
        // current folder.
        const std::string label = "standard input";
        std::string text = read_text(STDIN_FILENO, label);
        Scene scene = parse_scene(text, label, ".");
        std::string().swap(text);
        give_back_memory();
        load_sounds(scene);
        return scene;
    }
    const std::string label = file.string();
    std::error_code ec;
    const auto st = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::exists(st)) {
        throw SceneError(label, "", "no such file");
    }
    if (!std::filesystem::is_regular_file(st)) {
        throw SceneError(label, "", "not a regular file");
    }
    // Checked before anything is read: a scene's size is what its reading costs.
    const uintmax_t size = std::filesystem::file_size(file, ec);
    if (!ec && size > MAX_SCENE_BYTES) {
        throw SceneError(label, "", size_text(size) + " is more than a scene may be (" + size_text(MAX_SCENE_BYTES) + ")");
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw SceneError(label, "", "cannot be opened: " + system_error_text(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string text = read_text(fd, label, ec ? 0 : size);
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    Scene scene = parse_scene(text, label, folder);
    std::string().swap(text);
    give_back_memory();
    load_sounds(scene);
    return scene;
}

const std::vector<uint8_t>& Pcm::bytes() const {
    static const std::vector<uint8_t> none;
    return held ? *held : none;
}

// Scene values are range-checked when read, so they fit a float.
void Move::set_position(const Vec3d& p) {
    position[0] = static_cast<float>(p.x);
    position[1] = static_cast<float>(p.y);
    position[2] = static_cast<float>(p.z);
    has_position = true;
}

void Move::set_velocity(const Vec3d& v) {
    // The same product the player forms for an event's velocity.
    constexpr double per_ms = 1.0 / 1000.0;
    velocity_per_ms[0] = static_cast<float>(v.x * per_ms);
    velocity_per_ms[1] = static_cast<float>(v.y * per_ms);
    velocity_per_ms[2] = static_cast<float>(v.z * per_ms);
    has_velocity = true;
}

Vec3d path_position(const std::vector<Keyframe>& path, double t, Vec3d* velocity, std::optional<Vec3d>* face) {
    if (velocity) *velocity = Vec3d{};
    if (path.empty()) {
        if (face) face->reset();
        return Vec3d{};
    }
    if (t <= path.front().time || path.size() == 1) {
        if (face) *face = path.front().face;
        return path.front().position;
    }
    if (t >= path.back().time) {
        if (face) *face = path.back().face;
        return path.back().position;
    }
    // The segment that holds t: the last keyframe at or before it.
    const auto after = std::upper_bound(path.begin(), path.end(), t, [](double v, const Keyframe& k) { return v < k.time; });
    const Keyframe& b = *after;
    const Keyframe& a = *(after - 1);
    const double span = b.time - a.time;
    const double u = (t - a.time) / span;
    auto lerp = [u](const Vec3d& p, const Vec3d& q) {
        return Vec3d{p.x + (q.x - p.x) * u, p.y + (q.y - p.y) * u, p.z + (q.z - p.z) * u};
    };
    if (velocity) {
        *velocity = Vec3d{(b.position.x - a.position.x) / span, (b.position.y - a.position.y) / span,
                          (b.position.z - a.position.z) / span};
    }
    if (face) {
        if (a.face && b.face) *face = lerp(*a.face, *b.face);
        else face->reset();
    }
    return lerp(a.position, b.position);
}

} // namespace render
