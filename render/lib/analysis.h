// Measures a render: the levels of the passive decode per time window, and
// what the sources were doing then.
#ifndef Z3D_RENDER_ANALYSIS_H
#define Z3D_RENDER_ANALYSIS_H

#include <cstdint>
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

// Cuts the render into windows of `seconds` (the last may be shorter); none
// unless `seconds` is above 0.
std::vector<Window> analyse(const Rendered& rendered, double seconds);

} // namespace render

#endif // Z3D_RENDER_ANALYSIS_H
