// Measures a render as it is made: the levels of the passive decode per time
// window, and what the sources were doing then. One pass over the audio and
// the probes, so the cost grows with the duration and nothing is kept but
// the windows.
#ifndef Z3D_RENDER_ANALYSIS_H
#define Z3D_RENDER_ANALYSIS_H

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "player.h"

namespace render {

// RMS levels in dBFS (a full-scale square wave is 0 dBFS); -infinity for
// digital silence.
struct Levels {
    double left = 0.0;
    double right = 0.0;
    double centre = 0.0;   // C = (L + R) / 2, what a decoder steers to the front
    double surround = 0.0; // S = (L - R) / 2, what it steers to the surround
    // C against S in dB; +infinity when only C sounds, NaN when neither does.
    double centre_over_surround() const;
};

struct Window {
    double start = 0.0; // s
    double end = 0.0;   // s
    Levels levels;
    uint64_t clipped_samples = 0;
    uint64_t underruns = 0;
    int32_t active_samples = 0;       // the module's count, at the window's middle
    std::vector<SourceProbe> sources; // as probed nearest the window's middle
};

// Levels of frames [first, first + count) of an interleaved stereo buffer.
Levels measure(const std::vector<int16_t>& stereo, size_t first, size_t count);

// Cuts a render of `frames` frames at `rate` into windows of `seconds` (the
// last may be shorter; none unless `seconds` is above 0), fed with the
// audio and the probes in the order the player hands them out.
class Analyser {
public:
    Analyser(int32_t rate, uint64_t frames, double seconds);

    void add_audio(const int16_t* interleaved, size_t frames);
    void add_probe(const Probe& probe);
    // Closes the last windows with the render's totals; returns them all.
    std::vector<Window> finish(uint64_t clipped_samples, uint64_t underruns);

    // Receivers for PlayOptions that feed this analyser.
    AudioReceiver audio_receiver();
    ProbeReceiver probe_receiver();
    // One receiver that feeds the same audio to several analysers (the
    // report's and the plot's): each stretch between any of their window
    // edges is summed once, and the sums are exact, so each analyser gets
    // what it would have measured alone. They must not be fed otherwise.
    static AudioReceiver audio_receiver(std::vector<Analyser*> analysers);

private:
    // A probe as an open window may still point at it, and its place among
    // the probes.
    struct Kept {
        Probe probe;
        uint64_t number = 0;
    };
    // A window still taking audio or probes.
    struct Open {
        Window window;
        uint64_t first = 0; // its frames: [first, last)
        uint64_t last = 0;
        int64_t sums[4] = {}; // of L², R², (L + R)² and (L - R)²
        uint64_t counted = 0;
        // The last probe at or before the start, and so on.
        const Kept* before = nullptr;
        const Kept* middle = nullptr;
        const Kept* after = nullptr;
        std::vector<double> best; // per source: how far from the middle the playing probe kept lies; -1 none
        std::vector<const Kept*> playing; // per source: that probe
        // The first probe `playing` pointed at: with `before`, the oldest a
        // window may point at (they only move on to later probes).
        const Kept* first_playing = nullptr;
        uint64_t oldest() const;
    };
    bool open_next();
    void close_front(uint64_t clipped_after, uint64_t underruns_after);
    static void add_audio_to(std::span<Analyser* const> analysers, const int16_t* interleaved, size_t frames);
    // The first edge of a window after frame `at` (UINT64_MAX: none), and
    // the sums of frames [from, to), which no edge divides, for the windows
    // that hold them. The open windows that still take audio lie last.
    uint64_t next_edge(uint64_t at) const;
    void add_sums(uint64_t from, uint64_t to, const int64_t sums[4]);

    int32_t rate_;
    uint64_t frames_;
    double seconds_;
    double duration_;
    size_t next_index_ = 0;
    uint64_t frame_ = 0; // frames seen
    // The probes an open window may still point at, oldest first, and the
    // storage of those dropped, for the next ones: a probe of many sources
    // is then copied without a new allocation.
    std::deque<Kept> kept_;
    std::vector<Probe> spare_;
    uint64_t probes_ = 0; // probes seen
    std::deque<Open> open_;
    std::vector<Window> done_;
};

} // namespace render

#endif // Z3D_RENDER_ANALYSIS_H
