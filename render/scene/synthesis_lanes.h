// The vector loops of making sounds on x86-64, AVX2 and AVX-512 (its F,
// DQ and VL parts): what synthesis.cpp does a sample at a time, several at
// once with the same operations, so the same bytes.
#ifndef Z3D_RENDER_SYNTHESIS_LANES_H
#define Z3D_RENDER_SYNTHESIS_LANES_H

#include <cstddef>
#include <cstdint>

#include "scene.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define Z3D_SYNTHESIS_LANES 1
#else
#define Z3D_SYNTHESIS_LANES 0
#endif

namespace render::synthesis_lanes {

// A noise is made as LANES stretches side by side, each by its own
// generator, BLOCK numbers of each at a time.
constexpr size_t LANES = 16;
constexpr size_t BLOCK = 128;

#if Z3D_SYNTHESIS_LANES
bool machine_has_avx2();
bool machine_has_avx512();

// Signal values x[0..n) of frames at.. of a sound of `frames` frames, times
// the recipe's amplitude and fades and stored at its width, eight at a
// time; returns how many (a multiple of eight).
size_t shape_and_store_avx2(const SoundRecipe& recipe, size_t frames, size_t at, const double* x, size_t n,
                            uint8_t* out);
size_t shape_and_store_avx512(const SoundRecipe& recipe, size_t frames, size_t at, const double* x, size_t n,
                              uint8_t* out);

// The columns of a 64 x 64 bit matrix picked by the bits of x, added
// (xor'ed).
uint64_t apply_avx2(const uint64_t* columns, uint64_t x);

// n (a multiple of four) numbers of each of the LANES xorshift64*
// generators whose states these are into to[k][0..n), as one at a time
// makes them; the states move on.
void noise_avx2(uint64_t* states, double (*to)[BLOCK], size_t n);
void noise_avx512(uint64_t* states, double (*to)[BLOCK], size_t n);
#endif

} // namespace render::synthesis_lanes

#endif // Z3D_RENDER_SYNTHESIS_LANES_H
