// What the decode and headphone tests measure in a render: the decoder's
// channels, band levels of ear signals and their time offset.
#ifndef Z3D_TESTS_RENDER_LISTENING_H
#define Z3D_TESTS_RENDER_LISTENING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "matrix_decoder.h"
#include "player.h"

namespace listening {

// A render's audio: interleaved stereo.
struct Heard {
    int32_t rate = 0;
    std::vector<int16_t> stereo;
    size_t frames() const { return stereo.size() / 2; }
};

// Renders a scene (JSON text) through the real module.
Heard render_scene(const std::string& json);

// One noise source at (x, 0, z) for a second at 44.1 kHz, under the given
// rear advance; the noise plays from 0 to 0.9 s.
std::string noise_at(double x, double z, int rear_advance, double min_distance = 10.0);

// The decode of a render, channel after channel as layout_channels() floats
// per frame, on the 16-bit scale, lined up with the stereo (the decoder's
// lag taken out); decoded in blocks of `block` frames.
std::vector<float> decode(const Heard& r, render::DecodeMode mode,
                          render::DecodeLayout layout = render::DecodeLayout::lcrs, size_t block = 1024);

// RMS of channel `channel` of `channels` interleaved, frames [from, to), in
// dB of `full_scale`; never below -150 dB, so that margins stay numbers.
double level_db(const std::vector<float>& interleaved, size_t channels, size_t channel, size_t from, size_t to,
                double full_scale = 32768.0);

// Power of channel `channel` of interleaved stereo in 1/3-octave-ish bands:
// the mean power spectrum (Hann windows of 4096) between `low` and `high`
// Hz, in dB.
double band_db(const std::vector<float>& stereo, size_t channel, size_t from, size_t to, int rate, double low,
               double high);
// The spectrum itself, as dB per band of `step` Hz from `low` to `high`.
std::vector<double> band_spectrum(const std::vector<float>& stereo, size_t channel, size_t from, size_t to, int rate,
                                  double low, double high, double step);

// Seconds by which the left ear leads the right (positive: left first),
// from the peak of their cross-correlation within +-max_lag seconds.
double left_lead(const std::vector<float>& stereo, size_t from, size_t to, int rate, double max_lag = 0.002);

} // namespace listening

#endif // Z3D_TESTS_RENDER_LISTENING_H
