// The header of a WAV file, written by the renderer itself: a WAV's sizes
// come first, and libsndfile writes them by seeking back to the start when
// the file closes, which a pipe, a FIFO or a device cannot do. The renderer
// knows every output's length before it starts, so one header written
// first serves a file and a pipe alike, with the same bytes.
#ifndef Z3D_RENDER_WAV_HEADER_H
#define Z3D_RENDER_WAV_HEADER_H

#include <cstdint>
#include <vector>

#include "audio_format.h"

namespace render {

// Whether a plain WAV holds `frames` frames of `channels` channels: its
// sizes are 32-bit, so it carries a little under 4 GiB of samples. Longer
// outputs are written as RF64.
bool wav_holds(uint64_t frames, int channels, SampleFormat s = SampleFormat::s16);

// The header of a WAV (RF64 when `rf64`) of `frames` frames: 16- or 24-bit
// PCM or 32-bit floats, little-endian; the extensible form, with its
// channel mask, for more than two channels (four: L R C and the surround as
// back centre; six: 5.1).
std::vector<unsigned char> wav_header(int channels, int32_t rate, uint64_t frames, SampleFormat s, bool rf64);

} // namespace render

#endif // Z3D_RENDER_WAV_HEADER_H
