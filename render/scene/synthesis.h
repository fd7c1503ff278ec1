// Synthesized sounds: tone, noise or chirp as mono PCM, deterministic for
// the same recipe, made whole or any stretch of it alone.
#ifndef Z3D_RENDER_SYNTHESIS_H
#define Z3D_RENDER_SYNTHESIS_H

#include <cstddef>
#include <cstdint>
#include <vector>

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

// The ways sounds are made, the same bytes each: plain C++ (with SSE2 on
// x86-64), AVX2, and AVX-512 (its F, DQ and VL parts).
enum class SynthesisPath { portable, avx2, avx512 };

// The ways this processor runs, the best last.
std::vector<SynthesisPath> synthesis_paths();

// The way this thread makes sounds from now on, for the tests that make
// each sound every way; a path the processor lacks is not taken, the best
// it has below that one is. Each thread starts with the best.
void use_synthesis_path(SynthesisPath path);

} // namespace render

#endif // Z3D_RENDER_SYNTHESIS_H
