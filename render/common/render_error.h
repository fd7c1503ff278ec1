// How the renderer's parts report failure: one error type for whatever
// stops a render, and the stop asked for by a signal.
#ifndef Z3D_RENDER_RENDER_ERROR_H
#define Z3D_RENDER_RENDER_ERROR_H

#include <stdexcept>

namespace render {

// The provider could not be loaded or used, the host failed, or an output
// could not be written.
class RenderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The render was stopped by a signal (PlayOptions::stop, for the CLI).
class RenderInterrupted : public RenderError {
public:
    explicit RenderInterrupted(int signal) : RenderError("interrupted"), signal_(signal) {}
    int signal() const { return signal_; }

private:
    int signal_;
};

} // namespace render

#endif // Z3D_RENDER_RENDER_ERROR_H
