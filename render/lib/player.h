// Plays a scene through the provider module on the software host: the
// module's calls are made at their times while the host renders, offline on
// its virtual clock or live on the real one.
#ifndef Z3D_RENDER_PLAYER_H
#define Z3D_RENDER_PLAYER_H

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scene.h"
#include "softhost/softhost.h"

namespace render {

// The provider could not be loaded or used, or the host failed.
class RenderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr double CONTROL_PERIOD = 0.010; // s between updates of keyframe paths
constexpr double PROBE_PERIOD = 0.050;   // s between readings of the sources and the host

// What a source is doing at one probe, as the module reports it.
struct SourceProbe {
    double distance = 0.0;     // units from the listener
    double azimuth = 0.0;      // degrees: 0 ahead, +90 right, -90 left, +-180 behind
    double max_distance = 0.0; // units
    int32_t status = 0;        // SAMPLE_* as the status entry answers
    // What the module's getters answer besides.
    int32_t volume = 0;
    int32_t playback_rate = 0;  // the nominal rate, Hz
    double offset = 0.0;        // seconds into the sound
    int32_t loop_count = 0;     // passes left (0: endless)
    Vec3d velocity;             // units per second
    float effect_volume = 0.0f; // "Effect volume", "Reflect time", "Decay time"
    float reflect_time = 0.0f;
    float decay_time = 0.0f;
};

struct Probe {
    double time = 0.0;
    uint64_t frame = 0;
    uint64_t clipped_samples = 0; // host totals so far
    uint64_t underruns = 0;
    int32_t active_samples = 0;
    std::vector<SourceProbe> sources; // in scene order
};

struct Rendered {
    int32_t rate = 44100;
    std::vector<int16_t> stereo; // interleaved L, R
    std::vector<std::string> source_names;
    std::vector<Probe> probes;
    uint64_t clipped_samples = 0;  // hard clips left after the limiter
    uint64_t limited_frames = 0;   // frames the host's limiter turned down
    uint64_t underruns = 0;
    uint64_t rejected_calls = 0;
    double render_seconds = 0.0; // wall-clock time of the render
    std::string provider_name;
    int32_t provider_version = 0;
    size_t frames() const { return stereo.size() / 2; }
};

// Receives every block the live output plays: interleaved stereo.
using LiveSink = std::function<void(const int16_t* interleaved, size_t frames)>;

struct PlayOptions {
    std::string provider;                   // path of z3d_surround.so
    std::function<void(double)> progress;   // offline: fraction done, now and then
    bool live = false;                      // real clock; blocks go to live_sink
    LiveSink live_sink;
    softhost::Resampling resampling = softhost::Resampling::sinc;  // the host's resampling law
    bool limiter = true;                    // the host's output limiter
};

// Seconds as a frame count at `rate`: 0 for NaN and times before the start,
// UINT64_MAX for times far beyond any scene.
uint64_t frames_at(double seconds, int32_t rate);

// Renders the whole scene (scene.duration at scene.rate). Throws RenderError.
Rendered play_scene(const Scene& scene, const PlayOptions& options);

} // namespace render

#endif // Z3D_RENDER_PLAYER_H
