// Synthesized sounds: tone, noise or chirp as mono PCM, deterministic for
// the same recipe, made whole or any stretch of it alone.
#ifndef Z3D_RENDER_SYNTHESIS_H
#define Z3D_RENDER_SYNTHESIS_H

#include <cstddef>
#include <cstdint>

#include "scene.h"

namespace render {

// The whole sound.
Pcm synthesize(const SoundRecipe& recipe);

// The frames a synthesized sound has.
size_t synthesized_frames(const SoundRecipe& recipe);

// Frames first..first+count (within 0..frames) of the sound of `frames`
// frames that synthesize() makes, into `out`: the same bytes, made anywhere
// in the sound without the frames before them.
void synthesize_frames(const SoundRecipe& recipe, size_t frames, size_t first, size_t count, uint8_t* out);

} // namespace render

#endif // Z3D_RENDER_SYNTHESIS_H
