// The built-in demo: a scene of synthesized sounds that shows what the
// module does, needing no files.
#ifndef Z3D_RENDER_DEMO_H
#define Z3D_RENDER_DEMO_H

#include <string_view>

#include "scene.h"

namespace render {

// The demo's scene as JSON, in the format of docs/scene.md.
std::string_view demo_scene_json();

// The demo, parsed and with its sounds synthesized.
Scene demo_scene();

} // namespace render

#endif // Z3D_RENDER_DEMO_H
