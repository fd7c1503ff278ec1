// FFTW's planner is not thread-safe: every plan the renderer makes or
// destroys is made under this one lock, whichever part of it plans.
#ifndef Z3D_RENDER_FFTW_PLANNER_H
#define Z3D_RENDER_FFTW_PLANNER_H

#include <mutex>

namespace render {

std::mutex& fftw_planner();

} // namespace render

#endif // Z3D_RENDER_FFTW_PLANNER_H
