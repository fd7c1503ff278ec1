// A 2D sample's state as the mixer plays it: its queued halves, its
// parameters, its resampler and its gain ramps, and the tail it leaves.
// Only the mixer touches them; changes reach them as commands (handoff.h).
#ifndef SOFTHOST_VOICE_H
#define SOFTHOST_VOICE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/host_api.h"
#include "resampler.h"

namespace softhost::detail {

constexpr size_t kMaxSegment = 1024;  // frames mixed at most between two takes of the changes made
constexpr size_t kVoiceChunk = 512;   // frames resampled per round of a voice

// One queued half of a 2D sample's double buffer, in the host's copy.
struct Half {
    const uint8_t* data = nullptr;
    uint32_t bytes = 0;
    bool queued = false;
    uint32_t id = 0;    // the load it came from
    uint32_t copy = 0;  // the copy buffer that holds it
    // Signed 16-bit frames kept as their left samples alone, the right
    // channel this relation of them (detail::Mirror); 0: the frames as loaded.
    uint8_t packed = 0;
    // Frames [silent_from, silent_to) of a packed half are silent (0, 0)
    // whatever the relation says.
    uint32_t silent_from = 0;
    uint32_t silent_to = 0;
};

struct Voice {
    bool allocated = false;
    uint32_t generation = 1;
    int32_t status = SAMPLE_FREE;
    bool started = false;  // fed since init or end
    bool dry = false;      // ran out of queued halves and not fed since
    uint64_t dry_frames = 0;  // silent frames played while dry
    int32_t format = HOST_FORMAT_STEREO_16;
    uint32_t flags = HOST_FLAGS_SIGNED;
    int32_t rate = 44100;
    int32_t volume = 127;
    int32_t pan = 64;
    float effect_volume = 0.0f;
    Half half[2];
    // Where the mixer tells the application side which load of each copy
    // buffer it is done with; null on a copy that only fades out.
    std::atomic<uint32_t>* done = nullptr;
    int32_t play_half = 0;  // the half playing, or to play next
    uint32_t position = 0;  // frame within the playing half
    Resampler resampler;    // decoded input frames and the position among them
    // Gains never step, nor turn a corner: a change moves each channel's
    // gain along a cubic from where it stands, leaving at the slope it had
    // and arriving flat (mixer.cpp, ramp_value). gain[] holds the ramp's
    // end, and the gain of the last mixed frame once the ramp is through;
    // during a ramp, frame j of it (from 1) has the cubic's value at
    // j / ramp_length, from ramp_from with the slope ramp_lead / ramp_length
    // per frame.
    float gain[2] = {0.0f, 0.0f};
    float ramp_from[2] = {0.0f, 0.0f};
    float ramp_lead[2] = {0.0f, 0.0f};
    uint32_t ramp_done = 0;
    uint32_t ramp_length = 0;  // ramp_done == ramp_length: no ramp
    bool fresh = true;         // not played since it was started from its first frame: no fade-in
    // The resampler's step (32.32 input frames per output frame) glides
    // too: a change of rate while the voice sounds moves it from step_from
    // to step_to along the smooth step over a ramp's time, in runs of
    // kGlideRun frames at one step each, instead of breaking the waveform's
    // slope. step == 0: none taken yet.
    uint64_t step = 0;
    uint64_t step_from = 0;
    uint64_t step_to = 0;
    uint32_t glide_done = 0;
    uint32_t glide_length = 0;  // glide_done == glide_length: no glide
};

constexpr size_t kGlideRun = 8;

// A voice's last moments after an end, a release or lost memory: its
// frames faded to silence, mixed before the voice itself went on or away.
struct Tail {
    std::vector<float> frames;  // interleaved stereo, post-gain
    size_t at = 0;              // next frame to mix
    size_t left = 0;            // frames still to mix
    float send = 0.0f;          // effect volume of the voice it came from
};

} // namespace softhost::detail

#endif // SOFTHOST_VOICE_H
