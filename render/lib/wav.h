// Writes renders as WAV files through libsndfile: 16-bit PCM, the same
// bytes for the same samples.
#ifndef Z3D_RENDER_WAV_H
#define Z3D_RENDER_WAV_H

#include <cstdint>
#include <string>
#include <vector>

namespace render {

// Whether a WAV file holds `frames` frames of `channels` 16-bit channels:
// its sizes are 32-bit, so it carries a little under 4 GiB of samples.
bool wav_holds(uint64_t frames, int channels);

// Interleaved stereo as a 16-bit stereo WAV. Throws RenderError, also when
// the samples are more than a WAV file holds.
void write_stereo_wav(const std::string& path, const std::vector<int16_t>& stereo, int32_t rate);

// Interleaved 16-bit channels as a WAV: 2, or a decode of 4 (L, R, C, S) or
// 6 (5.1) channels with its channel mask. Throws RenderError.
void write_pcm_wav(const std::string& path, const std::vector<int16_t>& interleaved, int channels, int32_t rate);

// The passive decode of interleaved stereo as a 4-channel WAV: L, R,
// C = (L + R) / 2 and S = (L - R) / 2. Throws RenderError.
void write_decode_wav(const std::string& path, const std::vector<int16_t>& stereo, int32_t rate);

// The decode's four channels of interleaved stereo.
std::vector<int16_t> passive_decode(const std::vector<int16_t>& stereo);

} // namespace render

#endif // Z3D_RENDER_WAV_H
