// Building a scene from its document: the listener, the sources and their
// sounds, paths and events, each value checked against what the module and
// the renderer can play.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include "scene.h"
#include "scene_document.h"

namespace render {

namespace {

using namespace scene_document;

// Makes the scene of one document; the events come from the reading pass
// as it goes.
class SceneBuilder final : public ValueReader, public EventSink {
public:
    // The label goes to the ValueReader base, which keeps it for the messages and for the scene's
    // own label; the folder is kept here for relative sound paths.
    SceneBuilder(std::string label, std::filesystem::path folder) : ValueReader(std::move(label)), folder_(std::move(folder)) {}

    // Takes both forms of a velocity and fills `vector` for either, so a reader of the result can
    // use `vector` without asking which form was given. The object form also keeps its two parts,
    // marked by `by_direction`.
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
            // The direction is not normalised, so its length scales the result: direction [3, 0,
            // 4] with speed 10 gives (30, 0, 40), 50 units per second in all. A negative speed
            // turns the movement round.
            v.vector = Vec3d{v.direction.x * v.speed, v.direction.y * v.speed, v.direction.z * v.speed};
            // Both factors passed their own range check, but their product can still be as large
            // as the square of the limit, so each component is checked again.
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

    // Turns a sound's path into one that can be opened and checks it while its place in the scene
    // is still at hand for the message. The sound's data is not read here; load_sounds does that
    // later.
    std::filesystem::path sound_file(const json& j, const std::string& ptr) const {
        const std::string name = string(j, ptr);
        if (name.empty()) {
            fail(ptr, "empty file name");
        }
        std::filesystem::path p(name);
        // An absolute path stays as given. A relative one is joined to the scene's folder and
        // tidied as text alone: folder "scenes" and "../snd/a.wav" give "snd/a.wav". Since the
        // disk is not asked, a symbolic link before a ".." is not followed.
        if (p.is_relative()) {
            p = (folder_ / p).lexically_normal();
        }
        // The error_code form reports a failure instead of throwing filesystem_error, so the
        // problem comes out as a message that names its place in the scene.
        std::error_code ec;
        const auto st = std::filesystem::status(p, ec);
        if (ec || !std::filesystem::exists(st)) {
            fail(ptr, "sound file " + p.string() + " does not exist");
        }
        if (!std::filesystem::is_regular_file(st)) {
            fail(ptr, "sound file " + p.string() + " is not a regular file");
        }
        // A file can exist and still refuse to open, for want of permission for instance; opening
        // it is the test. The stream closes itself on return.
        std::ifstream probe(p, std::ios::binary);
        if (!probe) {
            fail(ptr, "sound file " + p.string() + " cannot be read");
        }
        return p;
    }

    // Works in three steps: the type decides which keys are allowed, the keys given replace the
    // recipe's defaults, and then the values are checked against each other. These last checks use
    // the final values, so a default can fail them as well as a value from the scene.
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
        // A file sound returns from this branch: its rate, width and length come with the file, so
        // the keys for synthesized sounds are refused by its key list and the checks further down
        // do not concern it.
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
            // Zero lies within the range that seconds accepts, so it needs a refusal of its own.
            if (s.duration <= 0.0) {
                fail(child(ptr, "duration"), "a sound must last longer than 0 s");
            }
        }
        if (j.contains("rate")) {
            s.rate = static_cast<int32_t>(integer(j["rate"], child(ptr, "rate"), 1000, 96000));
        }
        if (j.contains("width")) {
            s.width = static_cast<int32_t>(integer(j["width"], child(ptr, "width"), 8, 16));
            // The range check before lets 9 to 15 through as well; this leaves just the two
            // widths.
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
        // The default fade counts too: a sound of 0.008 s that gives no "fade" is refused, as 2 *
        // 0.005 = 0.01 s is more than 0.008 s. So short a sound must give a smaller fade of its
        // own. Fades that exactly fill the sound are accepted.
        if (2.0 * s.fade > s.duration) {
            fail(child(ptr, "fade"), "the fade-in and fade-out (" + format_number(s.fade) +
                                         " s each) are longer than the sound (" + format_number(s.duration) + " s)");
        }
        // At the default rate of 22050 Hz, a duration of 0.00004 s makes 0.882 of a sample and is
        // refused.
        if (s.duration * s.rate < 1.0) {
            fail(child(ptr, "duration"), "the sound is shorter than one sample");
        }
        // A frequency at or above half the sampling rate cannot be represented in the samples.
        // Dividing by 2.0 keeps the half of an odd rate: 11025 Hz gives 5512.5 Hz.
        const double nyquist = s.rate / 2.0;
        // `out` comes in holding the default and is checked even when the key is absent. A chirp
        // at a rate of 3000 Hz that gives no "to" is refused, because the default of 2000 Hz is
        // not below 1500 Hz.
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
            // The two ends are checked separately and not against each other, so a chirp may also
            // fall in frequency.
            frequency("to", s.to);
        } else if (j.contains("seed")) {
            // Just a noise sound gets here with a "seed", since the key lists above refuse it for
            // a tone or a chirp. The upper limit, 2^53, is the point up to which a double holds
            // every integer exactly.
            s.seed = static_cast<uint64_t>(integer(j["seed"], child(ptr, "seed"), 0, (int64_t{1} << 53)));
        }
        return s;
    }

    // A key that is absent keeps its default from Distances: {"max": 50} gives max 50, min 20,
    // third 1 and fourth 1. Unlike max and min, the third and fourth values may be negative.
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
            // `start` is 0 when it is not given, so an "end" alone must be above 0. Equal times
            // are refused too, as the loop would hold nothing. The sound's own length plays no
            // part in this check.
            if (*b.end <= b.start) {
                fail(child(ptr, "end"), "the loop must end after it starts (" + format_number(b.start) + " s)");
            }
        }
        return b;
    }

    // A value that is not given stays empty rather than zero, so Reverb::any() can tell "not set"
    // from "set to 0".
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
        // Used alike for a listener, a source and an event. A field whose key is absent stays
        // empty, which means no change, not a default value; for a listener the volume and other
        // sound settings stay empty because its key list has refused them already.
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

    // Reads the keyframes and makes sure of what path_position relies on: at least one frame, and
    // times that strictly increase, since it finds a segment by binary search and divides by the
    // segment's length in time.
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
                // Equal times are refused along with falling ones; otherwise `dt` below would be 0
                // and the speed check would divide by it.
                if (f.time <= frames.back().time) {
                    fail(child(p, "time"), "keyframe times must increase (" + format_number(f.time) + " s follows " +
                                               format_number(frames.back().time) + " s)");
                }
                // Comparing with the first frame is enough, as each frame between was compared
                // with it as well. In a segment with a face at one end alone, path_position would
                // have nothing to interpolate and would give no face.
                if (f.face.has_value() != frames.front().face.has_value()) {
                    fail(p, "either every keyframe gives \"face\" or none does");
                }
                const double dt = f.time - frames.back().time;
                const Vec3d& a = frames.back().position;
                for (double d : {f.position.x - a.x, f.position.y - a.y, f.position.z - a.z}) {
                    // The speed is checked axis by axis, on the same slope that path_position
                    // gives as the velocity: from x = 0 at 1 s to x = 10 at 1.5 s is 10 / 0.5 = 20
                    // units per second.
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
    void entry(const json& e, const std::string& array_ptr, uint32_t index, bool listener, Entries& out) const override {
        // Most elements are moves: they are read without their pointer,
        // which is made only for a message or an event that keeps it.
        if (e.is_object() && e.size() <= 3) {
            const auto time = e.find("time");
            const auto position = e.find("position");
            const auto velocity = e.find("velocity");
            // Counts which of the three keys are there. When the count equals the element's size
            // there is no other key, so {"time": 1, "volume": 5}, with a count of 1 and a size of
            // 2, is left to the longer way.
            const size_t found = (time != e.end()) + (position != e.end()) + (velocity != e.end());
            // At least two keys means a time and something that moves. A value that fails a quick
            // check is not refused here: it falls through to the code below, which either names
            // the problem or, for a velocity given as an object, makes an Event.
            if (found == e.size() && time != e.end() && found >= 2 && fast_seconds(*time) &&
                (position == e.end() || fast_vec(*position, MAX_COORDINATE)) &&
                (velocity == e.end() || fast_vec(*velocity, MAX_SPEED))) {
                Move m;
                // The index stands in for the pointer: check_event_conflicts can rebuild the full
                // place from it if it has to name this move. `after` is left at 0 until events()
                // has put the entries in order.
                m.index = index;
                m.time = time->get<double>();
                if (position != e.end()) {
                    m.set_position(vec_of(*position));
                }
                if (velocity != e.end()) {
                    m.set_velocity(vec_of(*velocity));
                }
                out.moves.push_back(m);
                // `order` holds one flag per converted element, true for a move and false for an
                // event. It is the sole record of how the two lists interleave, so every push to
                // `moves` or `events` needs its push here.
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
        // The time must be known to be there before the lines below dereference it and before 1 is
        // taken from the size for it.
        if (time == e.end()) {
            fail(p, "an event needs a \"time\"");
        }
        // Counts the keys besides "time" and "comment", an action included. {"time": 1, "comment":
        // "x", "position": [0, 0, 0]} has 3 keys and gives 3 - 1 - 1 = 1, so a comment does not
        // keep an element from being a move.
        const size_t settings_given = e.size() - 1 - (e.contains("comment") ? 1 : 0);
        const auto position = e.find("position");
        const auto velocity = e.find("velocity");
        // A velocity given by direction and speed does not count as moving, because a Move has
        // room for a plain vector alone; such an element becomes an Event, whose Velocity keeps
        // both parts.
        const size_t moving = (position != e.end() ? 1 : 0) + (velocity != e.end() && velocity->is_array() ? 1 : 0);
        if (settings_given > 0 && settings_given == moving) {
            Move m;
            m.index = index;
            // Elements come here because they carry a comment or because a quick check above
            // failed. The quick checks are tried again value by value, so a pointer is built just
            // for the value that needs the full check and its message.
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
        // The pointer is kept for later messages, and check_event_conflicts looks at how it starts
        // to tell these events from those made of a source's own keys.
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
        // An element with a time alone, or a time and a comment, has a count of 0. It was kept out
        // of the moves above by the test for more than 0, so it ends here.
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
    // True for an array of exactly three numbers within -limit to limit, both ends included. The
    // range test is negated as a whole so that a value which compares false with everything, as
    // NaN does, is refused too.
    static bool fast_vec(const json& j, double limit) {
        if (!j.is_array() || j.size() != 3) return false;
        for (const json& c : j) {
            if (!c.is_number()) return false;
            const double v = c.get<double>();
            if (!(v >= -limit && v <= limit)) return false;
        }
        return true;
    }
    // For values that fast_vec has accepted: it reads three elements as numbers without checking
    // that they are there.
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
            // A null in the array can be the trace of a converted object or a null written in the
            // scene; the flag tells them apart. For [{...}, 5], index 0 is flagged and passes,
            // while index 1 is not and is refused. An index past the flags counts as not
            // converted.
            const bool converted = done && i < done->converted.size() && done->converted[i];
            if (!converted || (i < j.size() && !j[i].is_null())) {
                // Named where it lies: a copy of a deep value would be as deep.
                fail(child(ptr, i), "expected an object, got " + (i < j.size() ? type_word(j[i]) : std::string("null")));
            }
        }
        // Stands in when the parser converted nothing for this object, so the code below needs no
        // test for a null `done`.
        Entries none;
        Entries& e = done ? *done : none;
        // Stable by time: the head first, then the array in its order.
        struct Slot {
            double time;
            bool move;
            // For a move, the index in e.moves. For an event, an index that runs through `head`
            // first and then e.events: with 2 head events, 3 means e.events[1].
            size_t at;
        };
        std::vector<Slot> slots;
        slots.reserve(head.size() + e.order.size());
        for (size_t i = 0; i < head.size(); ++i) slots.push_back({head[i].time, false, i});
        size_t next_event = head.size();
        size_t next_move = 0;
        // Replays the array's order from the flags, taking the next move or the next event in
        // turn. Both counters therefore rely on `order` having as many flags of each kind as the
        // lists have entries.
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
        // Equal times count as in order, so a start at 0 s from the head stays before an array
        // event at 0 s. A head event at 5 s followed by an array entry at 1 s is out of order and
        // brings on the sort, which is stable so that ties keep this same order.
        const bool in_order = std::is_sorted(slots.begin(), slots.end(), earlier);
        if (!in_order) std::stable_sort(slots.begin(), slots.end(), earlier);
        events.clear();
        moves.clear();
        events.reserve(head.size() + e.events.size());
        if (in_order) {
            // Takes over the whole list without copying, which leaves e.moves empty; from here on
            // the moves must be reached through `moves`. Their indexes still fit, since the slots
            // did not change places.
            moves = std::move(e.moves);
        } else {
            moves.reserve(e.moves.size());
        }
        for (const Slot& slot : slots) {
            if (slot.move) {
                // The number of events placed so far is the number that come before this move. For
                // the order event, move, move, event, move the three moves get 1, 1 and 2.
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
        // Lets go of the parser's lists, whose contents have moved to the object. Anything that
        // needs to look through them has to do so before this call, as source() does in its search
        // for a start.
        e = Entries{};
    }

    // True is the answer for an object without a path too, where it has no effect; giving the key
    // without a path is refused, whichever value it has.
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
        // These are the object's own keys; what its events change is checked by
        // check_event_conflicts once they are read. "face" and "up" remain allowed, since turning
        // an object does not move it.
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
            // Names the first offending setting, in this order, when an event has several; null
            // means that the event leaves the movement alone.
            const char* key = s.position ? "position" : s.velocity ? "velocity" : s.auto_update ? "auto_update"
                              : s.update_position ? "update_position" : nullptr;
            // rfind from position 0 that returns 0 is a test for a prefix: it holds for
            // "/sources/0/events/3" and not for "/sources/0/start".
            if (key && e.where.rfind(ptr + "/events/", 0) == 0) {
                fail(child(e.where, key), std::string("\"") + key + "\" cannot be changed on an object that follows a \"path\"");
            }
        }
        // A move changes a position or a velocity by its nature, so the first one is already a
        // conflict. Its pointer is rebuilt from the index, for example
        // "/sources/0/events/7/position".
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
        // A listener has no start or stop of its own, so the head is empty. The events must be in
        // place before the conflict check on the next line, which looks at the finished lists.
        if (j.contains("events")) events(j["events"], child(ptr, "events"), &listener_entries_, {}, l.events, l.moves);
        check_event_conflicts(j, ptr, l.events, l.moves);
        return l;
    }

    // Reads one source and turns its "start", "stop", "resume" and "end" keys into events, so that
    // afterwards the player finds everything that happens to the source in one timeline. `index`
    // is its place in "sources", by which the parser filed the entries it converted.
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
        // The index counts from 0 and the default names from 1: the first source becomes "source
        // 1".
        s.name = j.contains("name") ? string(j["name"], child(ptr, "name")) : "source " + std::to_string(index + 1);
        if (s.name.empty()) {
            fail(child(ptr, "name"), "the name is empty");
        }
        // Without the cast, the bytes of a UTF-8 name above 0x7F would be negative where char is
        // signed, and would be taken for control characters.
        if (std::any_of(s.name.begin(), s.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
            fail(child(ptr, "name"), "the name holds control characters");
        }
        s.sound = sound(j["sound"], child(ptr, "sound"));
        s.initial = settings(j, ptr);
        if (j.contains("path")) s.path = path(j["path"], child(ptr, "path"), false);
        s.path_velocity = path_velocity(j, ptr);
        // The list grows just as far as entries were asked for, so it can be shorter than the
        // scene's sources; a source past its end has no converted entries.
        Entries* done = index < source_entries_.size() ? &source_entries_[index] : nullptr;
        // Looked up now because events() empties the converted entries further down, while the
        // default start has to be decided before that call.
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
        // The order of these four calls settles ties, as the sorting is stable: a stop and a
        // resume both at 3 s stay in that order.
        action("start", Action::start);
        action("stop", Action::stop);
        action("resume", Action::resume);
        action("end", Action::end);
        // A source that nothing starts is started at 0 s. One whose "events" hold a start at 5 s
        // gets no extra start and stays silent until then. The event goes to the front to keep the
        // order in which ties are settled.
        if (!j.contains("start") && !started_by_event) {
            actions.insert(actions.begin(), Event{0.0, Action::start, {}, child(ptr, "start")});
        }
        auto find = [&](Action a) -> const Event* {
            for (const Event& e : actions) {
                if (e.action == a) return &e;
            }
            return nullptr;
        };
        // These pointers lead into `actions`, so they are taken after the last insertion, which
        // could have moved its elements, and are not used once the list is moved away below.
        const Event* start = find(Action::start);
        const Event* stop = find(Action::stop);
        const Event* resume = find(Action::resume);
        const Event* end = find(Action::end);
        // `start` is null when an event alone starts the source; there is then no time to compare
        // with here. Equal times pass: a stop at 2 s with a start at 2 s is accepted, a stop at
        // 1.5 s is not.
        if (start) {
            for (const Event* later : {stop, resume, end}) {
                if (later && later->time < start->time) {
                    fail(later->where, "comes before the start (" + format_number(start->time) + " s)");
                }
            }
        }
        // Looks at the source's own keys alone: a stop among its "events" does not serve as the
        // stop for this "resume".
        if (resume && !stop) {
            fail(resume->where, "\"resume\" needs a \"stop\" before it");
        }
        if (resume && stop && resume->time < stop->time) {
            fail(resume->where, "comes before the stop (" + format_number(stop->time) + " s)");
        }
        if (j.contains("events")) {
            // The actions go in as the head, so at equal times they come before the entries of the
            // array: a start at 1 s precedes a volume change at 1 s.
            events(j["events"], child(ptr, "events"), done, std::move(actions), s.events, s.moves);
        } else {
            std::stable_sort(actions.begin(), actions.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
            s.events = std::move(actions);
        }
        check_event_conflicts(j, ptr, s.events, s.moves);
        return s;
    }

    // Builds the scene from the document's root. The sources' events are not in the document but
    // in this object's entries, so the reading pass must have filled them first, and a second call
    // would find them used up.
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
            // `i` must be the number under which the parser filed this source's entries in
            // entries_of; it serves both as the index there and as the place in messages.
            for (size_t i = 0; i < s.size(); ++i) {
                sc.sources.push_back(source(s[i], child(std::string("/sources"), i), i));
            }
        }
        // Can be checked just now that the sources are counted. As many samples as sources is
        // enough: 8 for 8 passes, 8 for 9 is refused. Without the preference there is nothing to
        // compare.
        if (sc.max_samples && static_cast<size_t>(*sc.max_samples) < sc.sources.size()) {
            fail("/preferences/Maximum supported samples",
                 std::to_string(*sc.max_samples) + " samples are too few for the scene's " +
                     std::to_string(sc.sources.size()) + " sources");
        }
        return sc;
    }

    // What the parser converted of each object's "events" as it read them.
    Entries& entries_of(bool listener, size_t source) override {
        if (listener) return listener_entries_;
        // Grows the list up to the source asked for, leaving empty entries for those skipped.
        // Growing can move the elements, so a reference from an earlier call must not be kept
        // across a call for a later source.
        if (source_entries_.size() <= source) source_entries_.resize(source + 1);
        return source_entries_[source];
    }
    // Drops what a reading has converted so far. If the text is then read again from its start,
    // its entries would otherwise be added to those of the first reading and each event would
    // appear twice.
    void restart() override {
        listener_entries_ = {};
        source_entries_.clear();
    }

private:
    std::filesystem::path folder_;
    // Filled during the reading through entries_of, then emptied by events() as the listener is
    // built.
    Entries listener_entries_;
    std::vector<Entries> source_entries_;
};

} // namespace

Scene parse_scene(std::string_view text, const std::string& label, const std::filesystem::path& folder, Reading reading,
                  size_t readable) {
    // The same builder must serve both steps: read_document hands it the events as they are
    // parsed, and scene() joins them to the rest of the document.
    SceneBuilder builder(label, folder);
    const json document = read_document(text, label, builder, reading, readable);
    return builder.scene(document);
}

} // namespace render
