// Where in a loaded sound a time falls; the loading of every source's sound
// itself is load_sounds (scene.h).
#ifndef Z3D_RENDER_SOUND_H
#define Z3D_RENDER_SOUND_H

#include <cstdint>

#include "scene.h"

namespace render {

// Byte position in `pcm` of a time in seconds, on a whole frame, within
// 0..the end of the data (0 for NaN).
uint32_t byte_offset(const Pcm& pcm, double seconds);

} // namespace render

#endif // Z3D_RENDER_SOUND_H
