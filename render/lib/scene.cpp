/*
 * Turns the JSON text of a scene into a checked Scene, or throws a SceneError naming the file, the
 * place in it and the problem. The text is parsed twice: PathTracker first finds syntax errors and
 * repeated keys, then Reader walks the built document and checks types, ranges and conflicts
 * between keys. Reader's methods pass a JSON pointer down as they descend, so a failure at any
 * depth can say where it happened. load_scene adds the file handling and the loading of sounds
 * around parse_scene. path_position stands apart: it evaluates a keyframe path at a given time and
 * relies on the order Reader enforced.
 */
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace render {

// The base class is initialised before the members, so the message is put together while the three
// strings are still whole; the moves come after. An empty place drops its separator too, giving
// "file: problem".
SceneError::SceneError(std::string file, std::string where, std::string problem)
    : std::runtime_error(file + ": " + (where.empty() ? std::string() : where + ": ") + problem),
      file_(std::move(file)), where_(std::move(where)), problem_(std::move(problem)) {}

namespace {

using nlohmann::json;

constexpr double MAX_COORDINATE = 1e9;    // units; the module holds 32-bit floats
constexpr double MAX_SPEED = 1e9;         // units per second
// Besides the length of a generated sound, this also bounds its fade, the offset setting and the
// loop block times.
constexpr double MAX_SOUND_SECONDS = 600.0;

// In a JSON pointer "/" separates the steps and "~" starts an escape, so both must be replaced
// inside a key: "a/b~c" becomes "a~1b~0c". Working character by character keeps the "~" of a fresh
// escape from being escaped again.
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

// Shown where a value is the document itself.
std::string place(const std::string& ptr) { return ptr.empty() ? std::string("the document") : ptr; }

// Ten significant digits let the limit 1e9 print as 1000000000 instead of in exponent form, while
// 0.1 still prints as 0.1 with no trailing zeros.
std::string format_number(double v) {
    std::ostringstream s;
    s.precision(10);
    s << v;
    return s.str();
}

// First pass over the text, before the document is built: it finds the
// JSON pointer of a syntax error, of a number too large to be finite, and
// of a key given twice in one object (the document would keep only one).
class PathTracker {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // These are the callbacks of the library's SAX interface, where returning false stops the
    // parse. Scalars carry no data needed here; they go through value() only so that the index in
    // an enclosing array stays right.
    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(number_integer_t) { return value(); }
    bool number_unsigned(number_unsigned_t) { return value(); }
    bool number_float(number_float_t v, const string_t&) {
        if (!std::isfinite(v)) {
            problem = "not a finite number";
            return false;
        }
        return value();
    }
    bool string(string_t&) { return value(); }
    bool binary(binary_t&) { return value(); }
    // The frame belongs to the container just opened. The parent keeps its own key or index until
    // the container closes, which is what lets pointer() spell out the full route.
    bool start_object(size_t) {
        frames.push_back(Frame{true, {}, 0, {}});
        return true;
    }
    bool key(string_t& k) {
        Frame& f = frames.back();
        // The key is stored before the duplicate test, so when the test fails pointer() already
        // ends in the repeated key.
        f.key = k;
        if (!f.keys.insert(k).second) {
            problem = "the key \"" + k + "\" is given twice";
            return false;
        }
        return true;
    }
    // Popping must come first: value() then sees the parent frame and counts the finished
    // container as one element of it.
    bool end_object() {
        frames.pop_back();
        return value();
    }
    bool start_array(size_t) {
        frames.push_back(Frame{false, {}, 0, {}});
        return true;
    }
    bool end_array() {
        frames.pop_back();
        return value();
    }
    bool parse_error(size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
        // The position lies after the token; point at its start.
        error_position = position >= last_token.size() ? position - last_token.size() : position;
        // 406 is the library's id for a number that overflows. It arrives here as an error instead
        // of reaching number_float(), so both routes need a message about finite numbers.
        if (ex.id == 406) {
            problem = "number too large: not a finite number";
        } else {
            // Keep the library's own description, without its prefix.
            std::string what = ex.what();
            // The search for the colon starts after the "]" that closes the exception's name, and
            // the text from "syntax error" on is preferred when there is one. If neither mark is
            // found, the whole message is kept.
            const size_t colon = what.find(": ", what.find(']'));
            const size_t start = what.find("syntax error");
            problem = start != std::string::npos ? what.substr(start)
                      : colon != std::string::npos ? what.substr(colon + 2)
                                                   : what;
        }
        return false;
    }

    // The pointer of the value being read when the pass stopped.
    std::string pointer() const {
        // Joins one step for each open container, outermost first. With the name of the second
        // source being read, the frames hold the key "sources", the index 1 and the key "name",
        // which gives "/sources/1/name". At the top level there are no frames and the result is
        // empty.
        std::string out;
        for (const Frame& f : frames) {
            out += f.object ? "/" + escape_pointer_token(f.key) : "/" + std::to_string(f.index);
        }
        return out;
    }

    std::string problem;
    // Set only by parse_error(). It stays 0 when key() or number_float() stops the pass, and
    // parse_scene then reports the pointer without a line and column.
    size_t error_position = 0;

private:
    struct Frame {
        bool object;
        std::string key;
        size_t index;
        // The keys seen so far in this one object. Each frame has its own set, so nested or
        // neighbouring objects may use the same key.
        std::set<std::string> keys;
    };
    // Called once a value is complete. In an array the index therefore equals the number of
    // finished elements, which is also the index of the element being read next. Objects need no
    // counting, since key() names the next value.
    bool value() {
        if (!frames.empty() && !frames.back().object) {
            ++frames.back().index;
        }
        return true;
    }
    std::vector<Frame> frames;
};

std::string line_and_column(std::string_view text, size_t position) {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < position && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string type_word(const json& j) {
    switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    // The library keeps three kinds of number; a message to the user needs no such distinction, so
    // they share one word.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    default: return "an unsupported value";
    }
}

// Reads one scene document; every check names the place it looked at.
class Reader {
public:
    // The label is used to name the document in errors, and the folder is the base for relative
    // sound paths. Neither changes afterwards: the methods are const, return what they read and
    // report failure by throwing.
    Reader(std::string label, std::filesystem::path folder) : label_(std::move(label)), folder_(std::move(folder)) {}

    // Being marked noreturn lets callers treat the code after a failed check as reached only with
    // valid data, without a return of their own. An empty pointer is shown as "the document".
    [[noreturn]] void fail(const std::string& ptr, const std::string& problem) const {
        throw SceneError(label_, place(ptr), problem);
    }

    // Rejects keys outside the list, so a misspelt setting is an error and not silently ignored. A
    // "comment" is accepted in every object checked here, as long as it is a string. Missing keys
    // are not reported; callers test for the ones they require.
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
                fail(child(ptr, key), "unknown key \"" + key + "\" (expected one of: " + list + ")");
            }
        }
    }

    // Both bounds are inclusive. The finite test has to precede the range test, because a NaN
    // compares false with both bounds and would slip through.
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
        // Caught ahead of number() only to give a clearer message than "out of range". Values of
        // another type fall through to number(), which reports them. Zero is accepted, so callers
        // that need a positive length check for it themselves.
        if (j.is_number() && std::isfinite(j.get<double>()) && j.get<double>() < 0.0) {
            fail(ptr, "negative duration " + format_number(j.get<double>()) + " s: times and durations must not be negative");
        }
        return number(j, ptr, 0.0, hi, "a number of seconds");
    }

    // Judges the value and not its spelling: 3.0 and 1e3 count as integers, 2.5 does not. The
    // range is tested before any conversion, since casting a double that does not fit into int64_t
    // is undefined behaviour.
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
        // Integers are taken directly from the form the library stored them in; only a number
        // written as a float, such as 3.0, is converted from the double.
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

    // The limit applies to each component on its own, in both directions, and not to the length of
    // the vector. A bad component is reported with its index, so a wrong y in the listener's
    // position is at "/listener/position/1".
    Vec3d vec(const json& j, const std::string& ptr, double limit = MAX_COORDINATE) const {
        if (!j.is_array() || j.size() != 3) {
            fail(ptr, "expected an array of three numbers [x, y, z], got " +
                          (j.is_array() ? "an array of " + std::to_string(j.size()) : type_word(j)));
        }
        return Vec3d{number(j[0], child(ptr, 0), -limit, limit), number(j[1], child(ptr, 1), -limit, limit),
                     number(j[2], child(ptr, 2), -limit, limit)};
    }

    // Accepts two forms and fills the vector for both, so a reader of that field need not care
    // which was used. The object form also keeps direction and speed as given and sets
    // by_direction.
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
            // The direction is not brought to unit length: [0, 0, 2] with speed 3 gives [0, 0, 6].
            // A negative speed reverses it.
            v.vector = Vec3d{v.direction.x * v.speed, v.direction.y * v.speed, v.direction.z * v.speed};
            // Direction and speed each passed a limit of 1e9, but their product can reach 1e18, so
            // the result needs a check of its own.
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
        // A relative name is taken from the scene's folder, not from the working directory.
        // Normalising is purely textual: "sounds/../a.wav" loses its first two parts without a
        // look at the disk.
        std::filesystem::path p(name);
        if (p.is_relative()) {
            p = (folder_ / p).lexically_normal();
        }
        // With an error_code, status() does not throw its own exception, so the failure can be
        // reported through fail() with the pointer of the path.
        std::error_code ec;
        const auto st = std::filesystem::status(p, ec);
        if (ec || !std::filesystem::exists(st)) {
            fail(ptr, "sound file " + p.string() + " does not exist");
        }
        if (!std::filesystem::is_regular_file(st)) {
            fail(ptr, "sound file " + p.string() + " is not a regular file");
        }
        // Opened only to learn whether reading is permitted; nothing is read, and the stream
        // closes when the method returns.
        std::ifstream probe(p, std::ios::binary);
        if (!probe) {
            fail(ptr, "sound file " + p.string() + " cannot be read");
        }
        return p;
    }

    // The type is read before the keys are checked, because it decides which keys are allowed:
    // "seed" is known only to noise, "from" and "to" only to a chirp. Keys left out keep the
    // values SoundRecipe starts with. The file kind returns early, as the checks further down
    // concern generated sounds.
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
            fail(child(ptr, "type"), "unknown sound type \"" + type + "\" (expected file, tone, noise or chirp)");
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
            // The range check alone would let 12 through, so the two permitted widths are tested
            // by name.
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
        // The test runs whether or not either key was given, so a long fade can also clash with
        // the default duration. A fade of 0.3 s in a sound of 0.5 s fails, because in and out
        // together need 0.6 s; at exactly half the length it passes.
        if (2.0 * s.fade > s.duration) {
            fail(child(ptr, "fade"), "the fade-in and fade-out (" + format_number(s.fade) +
                                         " s each) are longer than the sound (" + format_number(s.duration) + " s)");
        }
        // Duration times rate is the number of samples: 0.0005 s at a rate of 1000 is half a
        // sample, which is refused.
        if (s.duration * s.rate < 1.0) {
            fail(child(ptr, "duration"), "the sound is shorter than one sample");
        }
        // Has to be worked out after "rate" was read. A rate of 22050 puts the limit at 11025 Hz,
        // and a frequency of exactly that is refused too.
        const double nyquist = s.rate / 2.0;
        // The second test also covers a default that was not overridden, so a low rate can make it
        // fail for a key the scene never mentions. The 96000 passed to number() is just a coarse
        // bound; half the rate is the real one.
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
            // Up to 2^53 a double holds each integer exactly, so a seed within this bound is the
            // same whether it was written as an integer or as a float.
            s.seed = static_cast<uint64_t>(integer(j["seed"], child(ptr, "seed"), 0, (int64_t{1} << 53)));
        }
        return s;
    }

    // "third" and "fourth" may be negative, unlike "max" and "min". Each key is tested with
    // contains() before it is read, here as elsewhere, because indexing a const JSON object with a
    // missing key is undefined behaviour.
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
            // The comparison uses the default start if none was given. An end equal to the start
            // is refused, as the loop would be empty. Without an "end" the field stays unset.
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
        // Shared by the listener, the sources and their events. It reads whatever is present and
        // does not complain about a key that does not belong, so expect_object() must have run on
        // the same object first. Settings not given are left as Settings constructs them.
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

    // The listener flag only decides whether a keyframe may have a "face". The result is never
    // empty, its times strictly increase, and "face" is given by all keyframes or by none;
    // path_position depends on that order.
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
                // Equal times are refused as well as falling ones, since two keyframes at one time
                // would make the divisions by the time between them, here and in path_position,
                // divide by zero.
                if (f.time <= frames.back().time) {
                    fail(child(p, "time"), "keyframe times must increase (" + format_number(f.time) + " s follows " +
                                               format_number(frames.back().time) + " s)");
                }
                // Comparing with the first keyframe is enough: if each later one agrees with it,
                // they all agree with each other.
                if (f.face.has_value() != frames.front().face.has_value()) {
                    fail(p, "either every keyframe gives \"face\" or none does");
                }
                // Positive because of the check on times above. The speed is tested for each axis:
                // a step of 3e8 units along x within 0.1 s means 3e9 units per second and is
                // refused, though both positions are in range.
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

    // Returns the events in the order of the document; listener() and source() sort them by time.
    // The pointer stored in each event keeps its original index, so it still names the right place
    // after sorting.
    std::vector<Event> events(const json& j, const std::string& ptr, bool listener) const {
        if (!j.is_array()) {
            fail(ptr, "expected an array of events, got " + type_word(j));
        }
        std::vector<Event> out;
        for (size_t i = 0; i < j.size(); ++i) {
            const std::string p = child(ptr, i);
            const json& e = j[i];
            if (listener) {
                expect_object(e, p, {"time", "position", "velocity", "face", "up", "auto_update", "update_position"});
            } else {
                expect_object(e, p, {"time", "action", "volume", "playback_rate", "loop_count", "offset", "loop_block",
                                     "distances", "position", "velocity", "face", "up", "auto_update", "update_position",
                                     "reverb"});
            }
            if (!e.contains("time")) {
                fail(p, "an event needs a \"time\"");
            }
            Event ev;
            ev.where = p;
            ev.time = seconds(e["time"], child(p, "time"));
            if (e.contains("action")) {
                const std::string a = string(e["action"], child(p, "action"));
                if (a == "start") ev.action = Action::start;
                else if (a == "stop") ev.action = Action::stop;
                else if (a == "resume") ev.action = Action::resume;
                else if (a == "end") ev.action = Action::end;
                else fail(child(p, "action"), "unknown action \"" + a + "\" (expected start, stop, resume or end)");
            }
            ev.settings = settings(e, p);
            // "time" is known to be present, so fewer than two keys apart from a comment means
            // there is nothing else. An event with only "time" and "comment" has size 2, less 1 is
            // 1, and fails.
            if (e.size() - (e.contains("comment") ? 1 : 0) < 2) {
                fail(p, "the event does nothing: give an action or a setting besides \"time\"");
            }
            out.push_back(std::move(ev));
        }
        return out;
    }

    // The answer is true when the key is left out, even for an object without a path. Giving the
    // key without a path is an error, whatever its value.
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
        // Runs before events() has checked the array, so it looks only at entries that are objects
        // and leaves wrong types for events() to report. Events also may not change
        // "update_position", which is still allowed beside the path itself.
        if (j.contains("events") && j["events"].is_array()) {
            for (size_t i = 0; i < j["events"].size(); ++i) {
                const json& e = j["events"][i];
                for (const char* key : {"position", "velocity", "auto_update", "update_position"}) {
                    if (e.is_object() && e.contains(key)) {
                        fail(child(child(child(ptr, "events"), i), key),
                             std::string("\"") + key + "\" cannot be changed on an object that follows a \"path\"");
                    }
                }
            }
        }
    }

    Listener listener(const json& j, const std::string& ptr) const {
        expect_object(j, ptr, {"position", "face", "up", "velocity", "auto_update", "path", "path_velocity", "events"});
        check_path_conflicts(j, ptr);
        Listener l;
        l.initial = settings(j, ptr);
        if (j.contains("path")) l.path = path(j["path"], child(ptr, "path"), true);
        l.path_velocity = path_velocity(j, ptr);
        if (j.contains("events")) l.events = events(j["events"], child(ptr, "events"), true);
        // A stable sort keeps events with equal times in the order they were written.
        std::stable_sort(l.events.begin(), l.events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
        return l;
    }

    // Besides its list of events, a source may give "start", "stop", "resume" and "end" as plain
    // keys. These are turned into events, checked against each other and merged with the list, so
    // the result has a single timeline sorted by time.
    Source source(const json& j, const std::string& ptr, size_t index) const {
        expect_object(j, ptr, {"name", "sound", "start", "stop", "resume", "end", "volume", "playback_rate", "loop_count",
                               "offset", "loop_block", "distances", "position", "velocity", "face", "up", "auto_update",
                               "path", "path_velocity", "reverb", "events"});
        if (!j.contains("sound")) {
            fail(ptr, "a source needs a \"sound\"");
        }
        check_path_conflicts(j, ptr);
        Source s;
        s.where = ptr;
        // The default name counts from 1: the source at index 0 becomes "source 1".
        s.name = j.contains("name") ? string(j["name"], child(ptr, "name")) : "source " + std::to_string(index + 1);
        if (s.name.empty()) {
            fail(child(ptr, "name"), "the name is empty");
        }
        // The cast matters where char is signed: the bytes of non-ASCII UTF-8 text would be
        // negative there, fall below 0x20 and be refused as control characters.
        if (std::any_of(s.name.begin(), s.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
            fail(child(ptr, "name"), "the name holds control characters");
        }
        s.sound = sound(j["sound"], child(ptr, "sound"));
        s.initial = settings(j, ptr);
        if (j.contains("path")) s.path = path(j["path"], child(ptr, "path"), false);
        s.path_velocity = path_velocity(j, ptr);
        if (j.contains("events")) s.events = events(j["events"], child(ptr, "events"), false);

        bool started_by_event = false;
        for (const Event& e : s.events) {
            started_by_event = started_by_event || e.action == Action::start;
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
        // A source that is started neither by its key nor by an event starts at 0 s. The event
        // goes to the front, so with a "stop" also at 0 s the start still comes first after the
        // stable sort. Its place names the "start" key although the document has none.
        if (!j.contains("start") && !started_by_event) {
            actions.insert(actions.begin(), Event{0.0, Action::start, {}, child(ptr, "start")});
        }
        auto find = [&](Action a) -> const Event* {
            for (const Event& e : actions) {
                if (e.action == a) return &e;
            }
            return nullptr;
        };
        // These point into the actions vector, or are null for a key not given. They must not be
        // used after the insertion below, which may move the elements.
        const Event* start = find(Action::start);
        const Event* stop = find(Action::stop);
        const Event* resume = find(Action::resume);
        const Event* end = find(Action::end);
        // The order is checked among the plain keys only; if the start comes from the event list,
        // there is nothing here to compare with. Equal times are accepted.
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
        // The plain keys stand before the listed events, and the stable sort keeps them there. At
        // equal times the order is therefore start, stop, resume, end, then the listed events as
        // written.
        actions.insert(actions.end(), s.events.begin(), s.events.end());
        std::stable_sort(actions.begin(), actions.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
        s.events = std::move(actions);
        return s;
    }

    // The top of the descent, starting with the empty pointer. Optional parts that are missing
    // leave Scene's defaults in place, so an empty object is a valid document as far as the keys
    // go.
    Scene scene(const json& j) const {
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
            // Tested before the loop, so an overlong list is refused without reading its sources
            // or looking up their sound files.
            if (s.size() > static_cast<size_t>(MAX_SOURCES)) {
                fail("/sources", std::to_string(s.size()) + " sources: the module plays at most " +
                                     std::to_string(MAX_SOURCES));
            }
            for (size_t i = 0; i < s.size(); ++i) {
                sc.sources.push_back(source(s[i], child(std::string("/sources"), i), i));
            }
        }
        // Has to wait until the sources are read, as it compares with their number: a preference
        // of 2 with three sources fails. Without the preference there is nothing to compare.
        if (sc.max_samples && static_cast<size_t>(*sc.max_samples) < sc.sources.size()) {
            fail("/preferences/Maximum supported samples",
                 std::to_string(*sc.max_samples) + " samples are too few for the scene's " +
                     std::to_string(sc.sources.size()) + " sources");
        }
        return sc;
    }

private:
    std::string label_;
    std::filesystem::path folder_;
};

} // namespace

// Checks the document and builds the scene but does not load the sounds; load_scene does that.
// Sound files are still looked up on disk, relative to the given folder.
Scene parse_scene(std::string_view text, const std::string& label, const std::filesystem::path& folder) {
    PathTracker tracker;
    if (!json::sax_parse(text, &tracker)) {
        std::string where = tracker.pointer();
        if (tracker.error_position > 0) {
            where = line_and_column(text, tracker.error_position) + (where.empty() ? "" : " (at " + where + ")");
        }
        throw SceneError(label, where, tracker.problem.empty() ? "not valid JSON" : tracker.problem);
    }
    // The first pass accepted this same text, so syntax errors and repeated keys are already ruled
    // out. The document lives only until the return; the scene is handed back by value.
    const json doc = json::parse(text);
    return Reader(label, folder).scene(doc);
}

Scene load_scene(const std::filesystem::path& file) {
    const std::string label = file.string();
    std::error_code ec;
    const auto st = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::exists(st)) {
        throw SceneError(label, "", "no such file");
    }
    if (!std::filesystem::is_regular_file(st)) {
        throw SceneError(label, "", "not a regular file");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw SceneError(label, "", "cannot be read");
    }
    std::ostringstream text;
    // An empty file inserts nothing and leaves the text empty, which parse_scene then refuses as
    // invalid JSON.
    text << in.rdbuf();
    if (in.bad()) {
        throw SceneError(label, "", "read error");
    }
    // A bare "scene.json" has no parent path, so the current folder stands in; "a/b/scene.json"
    // gives "a/b".
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    Scene scene = parse_scene(text.str(), label, folder);
    // Comes last, so no sound is loaded for a scene that fails one of the checks.
    load_sounds(scene);
    return scene;
}

// Gives the position at time t and, through pointers that may be null, the velocity and face
// there. Before the first keyframe and after the last the object rests at that keyframe. The times
// must strictly increase, as Reader's path() ensures.
Vec3d path_position(const std::vector<Keyframe>& path, double t, Vec3d* velocity, std::optional<Vec3d>* face) {
    // Set to zero up front, so that each early return below reports an object at rest.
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
    // The early returns leave only times strictly between the first and last keyframe, so the
    // search can end neither at the beginning nor at the end, and both neighbours exist. At the
    // exact time of an inner keyframe, the segment that starts there is used.
    const Keyframe& b = *after;
    const Keyframe& a = *(after - 1);
    const double span = b.time - a.time;
    // The fraction of the segment already covered. With x going from 0 at 2 s to 10 at 4 s, t = 3
    // gives 0.5, so x is 5 and the velocity along x is 10 / 2 = 5.
    const double u = (t - a.time) / span;
    auto lerp = [u](const Vec3d& p, const Vec3d& q) {
        return Vec3d{p.x + (q.x - p.x) * u, p.y + (q.y - p.y) * u, p.z + (q.z - p.z) * u};
    };
    if (velocity) {
        *velocity = Vec3d{(b.position.x - a.position.x) / span, (b.position.y - a.position.y) / span,
                          (b.position.z - a.position.z) / span};
    }
    if (face) {
        // The face is blended by component and not brought back to unit length: halfway from [1,
        // 0, 0] to [0, 0, 1] it is [0.5, 0, 0.5].
        if (a.face && b.face) *face = lerp(*a.face, *b.face);
        else face->reset();
    }
    return lerp(a.position, b.position);
}

} // namespace render
