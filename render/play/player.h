// Plays a scene through the provider module on the software host: the
// module's calls are made at their times while the host renders, offline on
// its virtual clock or live on the real one.
#ifndef Z3D_RENDER_PLAYER_H
#define Z3D_RENDER_PLAYER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "render_error.h"
#include "scene.h"
#include "softhost/softhost.h"

namespace render {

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
    Vec3d listener_position;
    Vec3d listener_face;
    uint64_t clipped_samples = 0; // host totals so far
    uint64_t underruns = 0;
    int32_t active_samples = 0;
    std::vector<SourceProbe> sources; // in scene order
};

// What a render did, without its audio: the audio and the probes went to
// the PlayOptions' receivers as they came.
struct Rendered {
    int32_t rate = 44100;
    uint64_t frame_count = 0;
    std::vector<std::string> source_names;
    uint64_t clipped_samples = 0;  // hard clips left after the limiter
    uint64_t limited_frames = 0;   // frames the host's limiter turned down
    uint64_t underruns = 0;
    uint64_t rejected_calls = 0;
    double render_seconds = 0.0; // wall-clock time of the render
    std::string provider_name;
    int32_t provider_version = 0;
    std::vector<std::string> warnings; // what the run could not do as asked (and went on without)
    uint64_t frames() const { return frame_count; }
    double duration() const { return static_cast<double>(frame_count) / rate; }
};

// Receives the rendered audio in order, block by block: interleaved stereo.
using AudioReceiver = std::function<void(const int16_t* interleaved, size_t frames)>;
// Receives the same audio as the host's limited float mix before its
// rounding to 16 bits: interleaved stereo on the 16-bit scale (32768 is
// full scale), for outputs finer than 16 bits.
using MixReceiver = std::function<void(const float* interleaved, size_t frames)>;
// Receives every probe, in time order, after the audio up to its frame.
using ProbeReceiver = std::function<void(const Probe&)>;

// A sound card for live playback. It pulls: on its own thread, each time
// it needs more than it holds, it asks the player for one more block (of
// block_frames), which the player renders on that thread, with the scene's
// events due in it made first, and hands to queue(). The scene so keeps the
// card's time, and the card starts with sound, not silence.
class LiveDevice {
public:
    // Renders one block into the card through queue(); false once the
    // scene is over. Throws what the render throws.
    using Produce = std::function<bool()>;
    // Called on the thread of play() now and then (a few times a second)
    // with the frames played so far; may throw to stop the play. Empty when
    // nothing wants it: the thread of play() then sleeps until the end
    // (produce sees a stop on the card's thread).
    using Idle = std::function<void(uint64_t played)>;

    virtual ~LiveDevice() = default;
    // The frames of one pull: the player's block.
    virtual size_t block_frames() const { return 1024; }
    // Takes what the player rendered; only from inside produce. Throws
    // std::runtime_error, with the reason, when the card refuses it.
    virtual void queue(const int16_t* interleaved, size_t frames) = 0;
    // Plays until produce answers false and everything queued has played;
    // throws what produce or idle threw, the card silenced. This one is a
    // card that plays at once: produce runs on the calling thread, back to
    // back.
    virtual void play(const Produce& produce, const Idle& idle) {
        uint64_t blocks = 0;
        while (produce()) {
            if (++blocks % 16 == 0 && idle) idle(blocks * block_frames());
        }
    }
};

struct PlayOptions {
    std::string provider;                  // path of z3d_surround.so
    std::vector<AudioReceiver> audio;      // every block, as rendered
    std::vector<MixReceiver> mix;          // every block, as mixed (none: the mix is not kept)
    std::vector<ProbeReceiver> probes;     // every probe
    // Whether a probe reads every getter of each source; without, only its
    // distance, azimuth, maximum distance and status (what the text report
    // and the plot show), the rest of SourceProbe left at its defaults.
    bool probe_details = true;
    // Seconds of audio done (live: played), now and then.
    std::function<void(double)> progress;
    LiveDevice* live = nullptr;            // paced by this card, which pulls the blocks
    // Live: the scheduling of the card's thread (which renders, the
    // module's timers too); refused where the process may not have it (a
    // warning says so).
    softhost::ThreadPriority priority{};
    // Checked between blocks: non-zero stops the render with
    // RenderInterrupted carrying its value.
    const std::atomic<int>* stop = nullptr;
    softhost::Resampling resampling = softhost::Resampling::sinc; // the host's resampling law
    bool limiter = true;                   // the host's output limiter
    softhost::Dither dither = softhost::Dither::tpdf; // before the host's rounding to 16 bits
};

// Seconds as a frame count at `rate`: 0 for NaN and times before the start,
// UINT64_MAX for times far beyond any scene.
uint64_t frames_at(double seconds, int32_t rate);

// The scene's length in frames; throws RenderError when its rate or
// duration cannot be rendered.
uint64_t check_playable(const Scene& scene);

// Renders the whole scene (scene.duration at scene.rate), handing the audio
// and the probes to the options' receivers. Throws RenderError.
Rendered play_scene(const Scene& scene, const PlayOptions& options);

} // namespace render

#endif // Z3D_RENDER_PLAYER_H
