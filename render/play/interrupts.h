// Signals during a render: SIGINT, SIGTERM, SIGHUP and SIGQUIT, instead of
// ending the process at once, set a flag that the render checks between
// blocks, so that it stops within a moment, closes the sound card and
// removes what it had begun to write.
#ifndef Z3D_RENDER_INTERRUPTS_H
#define Z3D_RENDER_INTERRUPTS_H

#include <atomic>
#include <csignal>
#include <string>

namespace render {

// While one lives, the stop signals set stop_flag() to their number; a
// second one removes the named temporary files (below) and ends the
// process as that signal would. SIGPIPE and SIGXFSZ are ignored so that a
// closed pipe or a file-size limit is a failed write with its reason. The
// handlers are installed without SA_RESTART: a wait for a FIFO's reader or
// a write into a full pipe returns at a signal, and the caller checks the
// flag. The old handlers come back when it goes.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction saved_[6];
};

// Holds the stop signals back on this thread while it lives; they arrive
// when it goes. For steps that must not be cut in two, such as giving
// several finished files their names.
class StopSignalsHeld {
public:
    StopSignalsHeld();
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t saved_;
};

// The signal that asked to stop, or 0.
const std::atomic<int>& stop_flag();

// SIGINT, SIGTERM, ... as a word for messages.
std::string signal_name(int sig);

// Whether `sig` is one of the stop signals.
bool stop_signal(int sig);

// A file that exists under a name only while it is being made: the handler
// of a second signal unlinks it before the process ends. Kept in a fixed
// table that the handler reads without locks; false when the table is
// full or the path too long (the caller then does without the name).
bool track_temporary(const std::string& path);
void untrack_temporary(const std::string& path);

} // namespace render

#endif // Z3D_RENDER_INTERRUPTS_H
