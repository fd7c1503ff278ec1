// Ctrl-C and SIGTERM during a render: instead of ending the process at
// once, they set a flag that the render checks between blocks, so that it
// stops within a moment, closes the sound card and removes what it had
// begun to write.
#ifndef Z3D_RENDER_INTERRUPTS_H
#define Z3D_RENDER_INTERRUPTS_H

#include <atomic>
#include <csignal>

namespace render {

// While one lives, SIGINT and SIGTERM set stop_flag() to their number (a
// second one ends the process as usual), and SIGPIPE and SIGXFSZ are
// ignored so that a closed pipe or a file-size limit is a failed write with
// its reason. The old handlers come back when it goes.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction saved_[4];
};

// The signal that asked to stop, or 0.
const std::atomic<int>& stop_flag();

} // namespace render

#endif // Z3D_RENDER_INTERRUPTS_H
