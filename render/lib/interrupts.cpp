/*
 * Records the first stop signal in one process-wide atomic, and puts the earlier signal actions
 * back when the guard goes.
 */
#include "interrupts.h"

namespace render {

namespace {

std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

constexpr int SIGNALS[4] = {SIGINT, SIGTERM, SIGPIPE, SIGXFSZ};

extern "C" void on_stop_signal(int sig) {
    int expected = 0;
    // Succeeds only while the flag is 0, so the first signal's number stays.
    if (!stop_signal.compare_exchange_strong(expected, sig)) {
        // Asked twice: end now, the usual way.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
}

} // namespace

InterruptGuard::InterruptGuard() {
    stop_signal.store(0);
    for (int i = 0; i < 4; ++i) {
        struct sigaction sa{};
        sigemptyset(&sa.sa_mask);
        // Relies on the order of SIGNALS: the first two set the flag.
        sa.sa_handler = i < 2 ? on_stop_signal : SIG_IGN;
        sigaction(SIGNALS[i], &sa, &saved_[i]);
    }
}

InterruptGuard::~InterruptGuard() {
    for (int i = 0; i < 4; ++i) sigaction(SIGNALS[i], &saved_[i], nullptr);
}

const std::atomic<int>& stop_flag() { return stop_signal; }

} // namespace render
