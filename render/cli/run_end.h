// How a render or a listening run that did not end well says so: a stop
// signal is no failure, and ends the process by that signal; anything else
// is a failed run. Shared by both runs, so that they say it alike.
#ifndef Z3D_RENDER_RUN_END_H
#define Z3D_RENDER_RUN_END_H

#include "console.h"
#include "render_error.h"

namespace render {

// The exit status for `e`, said on the console: 128 + the signal when a
// stop signal cut the run short (a write or a wait it interrupted fails
// with the reason EINTR gave), else EXIT_BAD_INPUT with e's text.
int failed_run(const RenderError& e, Console& console);

// After the outputs took their names with the stop signals held: 128 +
// the signal that came meanwhile (said on the console), or 0.
int stopped_after_outputs(Console& console);

} // namespace render

#endif // Z3D_RENDER_RUN_END_H
