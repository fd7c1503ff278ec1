// A scene's sound read from a file with libsndfile.
#ifndef Z3D_RENDER_SOUND_FILE_H
#define Z3D_RENDER_SOUND_FILE_H

#include <string>

#include "scene.h"

namespace render {

// Mono 8-bit and 16-bit PCM pass as they are, other widths become 16-bit,
// several channels are refused unless recipe.downmix asks to average them.
// Throws SceneError naming `label` and recipe.where.
Pcm read_sound_file(const SoundRecipe& recipe, const std::string& label);

} // namespace render

#endif // Z3D_RENDER_SOUND_FILE_H
