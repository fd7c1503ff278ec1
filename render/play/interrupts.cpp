// Stop signals turned into a flag that a render checks between blocks.
#include "interrupts.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace render {

namespace {

std::atomic<int> stop_signal_number{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

constexpr int SIGNALS[6] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};
constexpr int STOPS = 4; // the first four stop a render; the others are ignored

// The named temporary files: a slot is free (0), being written (1) or
// holds a path the handler may unlink (2).
constexpr size_t SLOTS = 16;
constexpr size_t PATH_BYTES = 4096;
struct Slot {
    std::atomic<int> state{0};
    char path[PATH_BYTES] = {};
};
std::array<Slot, SLOTS> slots;

extern "C" void on_stop_signal(int sig) {
    int expected = 0;
    if (!stop_signal_number.compare_exchange_strong(expected, sig)) {
        // Asked again: what is half made goes, then the process ends the
        // usual way. Only async-signal-safe calls here.
        for (Slot& s : slots) {
            if (s.state.load() == 2) ::unlink(s.path);
        }
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
}

} // namespace

InterruptGuard::InterruptGuard() {
    stop_signal_number.store(0);
    for (int i = 0; i < 6; ++i) {
        struct sigaction sa{};
        sigemptyset(&sa.sa_mask);
        // While one stop signal is handled, the others wait, so that the
        // handler never runs over itself on one thread.
        for (int j = 0; j < STOPS; ++j) sigaddset(&sa.sa_mask, SIGNALS[j]);
        sa.sa_handler = i < STOPS ? on_stop_signal : SIG_IGN;
        sigaction(SIGNALS[i], &sa, &saved_[i]);
    }
}

InterruptGuard::~InterruptGuard() {
    for (int i = 0; i < 6; ++i) sigaction(SIGNALS[i], &saved_[i], nullptr);
}

StopSignalsHeld::StopSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int i = 0; i < STOPS; ++i) sigaddset(&set, SIGNALS[i]);
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

StopSignalsHeld::~StopSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

const std::atomic<int>& stop_flag() { return stop_signal_number; }

std::string signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal " + std::to_string(sig);
    }
}

bool stop_signal(int sig) {
    for (int i = 0; i < STOPS; ++i) {
        if (SIGNALS[i] == sig) return true;
    }
    return false;
}

bool track_temporary(const std::string& path) {
    if (path.size() >= PATH_BYTES) return false;
    for (Slot& s : slots) {
        int expected = 0;
        if (!s.state.compare_exchange_strong(expected, 1)) continue;
        std::memcpy(s.path, path.c_str(), path.size() + 1);
        s.state.store(2);
        return true;
    }
    return false;
}

void untrack_temporary(const std::string& path) {
    for (Slot& s : slots) {
        if (s.state.load() == 2 && path == s.path) {
            s.state.store(0);
            return;
        }
    }
}

} // namespace render
