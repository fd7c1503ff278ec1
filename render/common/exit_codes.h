// The renderer's exit codes, which every run (a render, --listen, the
// report's delivery) ends with.
#ifndef Z3D_RENDER_EXIT_CODES_H
#define Z3D_RENDER_EXIT_CODES_H

namespace render {

// 0 done, 1 bad input or a failed render, 2 a usage error, 128 + the
// signal's number when SIGINT or SIGTERM stopped the render.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_BAD_INPUT = 1;
constexpr int EXIT_USAGE = 2;

} // namespace render

#endif // Z3D_RENDER_EXIT_CODES_H
