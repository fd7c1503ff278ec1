// A scene: what the renderer plays through the module, read from JSON
// (docs/scene.md). Times are in seconds, distances in the caller's units,
// velocities in units per second; the player converts them to the module's
// milliseconds when it makes the calls.
#ifndef Z3D_RENDER_SCENE_H
#define Z3D_RENDER_SCENE_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace render {

// Bad input: names the file, the place in it and the problem, each
// printable (control characters and bytes that are not UTF-8 escaped) and
// of bounded length (cut in the middle with an ellipsis).
class SceneError : public std::runtime_error {
public:
    SceneError(std::string file, std::string where, std::string problem);
    const std::string& file() const { return file_; }
    const std::string& where() const { return where_; }
    const std::string& problem() const { return problem_; }

private:
    struct Shown {}; // the parts as they are shown already
    SceneError(Shown, std::string file, std::string where, std::string problem);

    std::string file_;
    std::string where_;
    std::string problem_;
};

struct Vec3d {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    friend bool operator==(const Vec3d&, const Vec3d&) = default;
};

class StreamedSound;

// Mono PCM as the module takes it: unsigned 8-bit or signed 16-bit
// little-endian samples.
struct Pcm {
    // The whole sound, unless it is streamed; the sources that play one
    // sound file share its bytes.
    std::shared_ptr<const std::vector<uint8_t>> held;
    // A long synthesized sound is made as it plays (streamed_sound.h): its
    // bytes are there, not in `held`.
    std::shared_ptr<StreamedSound> streamed;
    size_t streamed_bytes = 0;
    int32_t rate = 22050;
    int32_t width = 16; // bits: 8 or 16
    int32_t bytes_per_sample() const { return width / 8; }
    // The bytes held (none for a streamed sound).
    const std::vector<uint8_t>& bytes() const;
    size_t size() const { return streamed ? streamed_bytes : bytes().size(); }
    size_t frames() const { return size() / static_cast<size_t>(bytes_per_sample()); }
    // The same sound, whether or not it is the same reading of it.
    friend bool operator==(const Pcm& a, const Pcm& b) {
        return a.bytes() == b.bytes() && a.streamed == b.streamed && a.streamed_bytes == b.streamed_bytes &&
               a.rate == b.rate && a.width == b.width;
    }
};

struct SoundRecipe {
    enum class Kind { file, tone, noise, chirp };
    Kind kind = Kind::tone;
    std::filesystem::path path; // file: resolved against the scene's folder
    bool downmix = false;       // file: mix several channels down to one
    double frequency = 440.0;   // tone, Hz
    double from = 200.0;        // chirp start, Hz
    double to = 2000.0;         // chirp end, Hz
    uint64_t seed = 1;          // noise
    double duration = 1.0;      // synthesized sounds, seconds
    int32_t rate = 22050;       // synthesized sounds, Hz
    int32_t width = 16;         // synthesized sounds, 8 or 16 bits
    double amplitude = 0.5;     // synthesized sounds, 0..1 of full scale
    double fade = 0.005;        // synthesized sounds, seconds of fade-in and fade-out
    std::string where;          // JSON pointer, for messages
    friend bool operator==(const SoundRecipe&, const SoundRecipe&) = default;
};

// A velocity either as a vector or as an (unnormalised) direction times a
// speed; both in units per second.
struct Velocity {
    Vec3d vector;
    bool by_direction = false;
    Vec3d direction;
    double speed = 0.0;
    friend bool operator==(const Velocity&, const Velocity&) = default;
};

struct Distances {
    double max = 200.0;
    double min = 20.0;
    double third = 1.0;
    double fourth = 1.0;
    friend bool operator==(const Distances&, const Distances&) = default;
};

// Loop region in seconds of the sound; no end means the end of the data.
struct LoopBlock {
    double start = 0.0;
    std::optional<double> end;
    friend bool operator==(const LoopBlock&, const LoopBlock&) = default;
};

struct Reverb {
    std::optional<double> effect_volume;
    std::optional<double> reflect_time;
    std::optional<double> decay_time;
    bool any() const { return effect_volume || reflect_time || decay_time; }
    friend bool operator==(const Reverb&, const Reverb&) = default;
};

enum class Action { start, stop, resume, end };

// Settings applied at one moment; each one that is present becomes one
// module call.
struct Settings {
    std::optional<int32_t> volume;
    std::optional<int32_t> playback_rate;
    std::optional<int32_t> loop_count;
    std::optional<double> offset;
    std::optional<LoopBlock> loop_block;
    std::optional<Distances> distances;
    std::optional<Vec3d> position;
    std::optional<Velocity> velocity;
    std::optional<Vec3d> face;
    std::optional<Vec3d> up;
    std::optional<bool> auto_update;
    std::optional<double> update_position; // seconds of movement along the velocity
    Reverb reverb;
    friend bool operator==(const Settings&, const Settings&) = default;
};

struct Event {
    double time = 0.0;
    std::optional<Action> action;
    Settings settings;
    std::string where;
    friend bool operator==(const Event&, const Event&) = default;
};

// An event that only moves its object: a new position, a new velocity given
// as a vector, or both. A streamed scene holds thousands of these (a
// position and a velocity per source every 100 ms), so they are kept in
// this compact form, apart from the other events.
struct Move {
    double time = 0.0;
    uint32_t index = 0; // its place in the object's "events" array
    uint32_t after = 0; // how many of the object's events come before it
    // As the module takes them: floats, the velocity in units per
    // millisecond.
    float position[3] = {};
    float velocity_per_ms[3] = {};
    bool has_position = false;
    bool has_velocity = false;

    void set_position(const Vec3d& p);
    void set_velocity(const Vec3d& units_per_second);
    friend bool operator==(const Move&, const Move&) = default;
};

struct Keyframe {
    double time = 0.0;
    Vec3d position;
    std::optional<Vec3d> face; // listener only
    friend bool operator==(const Keyframe&, const Keyframe&) = default;
};

struct Source {
    std::string name;
    std::string where;
    SoundRecipe sound;
    Pcm pcm; // filled by load_sounds
    Settings initial;
    std::vector<Keyframe> path;
    bool path_velocity = true; // the path also sets the velocity (Doppler)
    std::vector<Event> events; // by time; start, stop, resume and end included
    std::vector<Move> moves;   // by time, among the events as `after` says
    friend bool operator==(const Source&, const Source&) = default;
};

struct Listener {
    Settings initial;
    std::vector<Keyframe> path;
    bool path_velocity = true;
    std::vector<Event> events;
    std::vector<Move> moves;
    friend bool operator==(const Listener&, const Listener&) = default;
};

struct Scene {
    double duration = 10.0;
    int32_t rate = 44100;
    std::optional<int32_t> max_samples;  // "Maximum supported samples"
    std::optional<int32_t> rear_advance; // "Rear advance samples"
    Listener listener;
    std::vector<Source> sources;
    std::string label; // the file's name in messages, or "built-in demo"
    friend bool operator==(const Scene&, const Scene&) = default;
};

constexpr int32_t MIN_OUTPUT_RATE = 8000;
constexpr int32_t MAX_OUTPUT_RATE = 192000;
constexpr double MAX_DURATION = 3600.0;
constexpr int32_t MAX_SOURCES = 64;
// A scene file larger than this is refused before it is read: what it
// describes would not fit in memory anyway (docs/scene.md).
constexpr uint64_t MAX_SCENE_BYTES = 16u << 20;
// Arrays and objects nested deeper than this are refused as they are read;
// a valid scene nests 7 deep at most.
constexpr size_t MAX_SCENE_NESTING = 64;

// How a scene's text is parsed: quickly where it can be, falling back to the
// exact parser (which places every error) on any doubt; or by the exact
// parser alone. Both give the same scene and the same errors.
enum class Reading { quick_first, exact_only };

// Bytes a scene's text keeps readable past its end (in its buffer's
// capacity) so that the quick parser reads it where it lies, not a copy.
constexpr size_t SCENE_TEXT_ROOM = 64;

// Parses a scene. `label` names it in messages; relative sound files resolve
// against `folder`. Checks every value; throws SceneError. `readable`: how
// many bytes from text.data() may be read (a string's capacity), if more
// than its size.
Scene parse_scene(std::string_view text, const std::string& label, const std::filesystem::path& folder,
                  Reading reading = Reading::quick_first, size_t readable = 0);

// Reads, parses and loads a scene file (sounds included); "-" reads it from
// standard input. Throws SceneError.
Scene load_scene(const std::filesystem::path& file);

// Synthesized sounds longer than this are made as they play, not held.
constexpr size_t HELD_WHOLE_BYTES = size_t{2} << 20;

// Synthesizes or reads every source's sound into its pcm (or, for a
// synthesized sound of more than `held_whole_up_to` bytes, reserves it to be
// made as it plays); throws SceneError.
void load_sounds(Scene& scene, size_t held_whole_up_to = HELD_WHOLE_BYTES);

// Position (and face) of a path at time t: linear between keyframes, held
// before the first and after the last. `velocity` gets the slope of the
// segment in units per second (zero outside the path).
Vec3d path_position(const std::vector<Keyframe>& path, double t, Vec3d* velocity, std::optional<Vec3d>* face);

} // namespace render

#endif // Z3D_RENDER_SCENE_H
