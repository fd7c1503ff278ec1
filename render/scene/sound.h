// The sounds a scene plays: synthesized, or read from a file with libsndfile.
#ifndef Z3D_RENDER_SOUND_H
#define Z3D_RENDER_SOUND_H

#include <string>

#include "scene.h"

namespace render {

// Tone, noise or chirp as mono PCM; deterministic for the same recipe.
Pcm synthesize(const SoundRecipe& recipe);

// The frames a synthesized sound has.
size_t synthesized_frames(const SoundRecipe& recipe);

// Frames first..first+count (within 0..frames) of the sound of `frames`
// frames that synthesize() makes, into `out`: the same bytes, made anywhere
// in the sound without the frames before them.
void synthesize_frames(const SoundRecipe& recipe, size_t frames, size_t first, size_t count, uint8_t* out);

// Reads a sound file: mono 8-bit and 16-bit PCM pass as they are, other
// widths become 16-bit, several channels are refused unless recipe.downmix
// asks to average them. Throws SceneError naming `label` and recipe.where.
Pcm read_sound_file(const SoundRecipe& recipe, const std::string& label);

// Byte position in `pcm` of a time in seconds, on a whole frame, within
// 0..the end of the data (0 for NaN).
uint32_t byte_offset(const Pcm& pcm, double seconds);

} // namespace render

#endif // Z3D_RENDER_SOUND_H
