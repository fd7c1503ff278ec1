#include "provider/callback_gate.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

// Sequentially consistent on both sides: a callback raises the count before
// it looks at the gate, deactivation closes the gate before it looks at the
// count, so at least one of them sees the other.
std::atomic<int32_t> callbacks_inside{0};
std::atomic<int32_t> gate_open{0};

// When and on which thread a callback last left, for let_callbacks_return.
std::atomic<int64_t> last_leave_ns{0};
std::atomic<uintptr_t> last_leave_thread{0};

constexpr auto POLL = std::chrono::milliseconds(1);

uintptr_t this_thread_id() { return static_cast<uintptr_t>(pthread_self()); }

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

bool enter_callback() {
    callbacks_inside.fetch_add(1);
    return gate_open.load() != 0;
}

// The decrement is the last thing a callback does in the module's code; no
// notification follows it, so after the count reaches 0 only the callback's
// return instruction is left.
void leave_callback() {
    last_leave_thread.store(this_thread_id());
    last_leave_ns.store(now_ns());
    callbacks_inside.fetch_sub(1);
}

bool callbacks_open() { return gate_open.load() != 0; }

void open_callbacks() { gate_open.store(1); }

void close_callbacks() { gate_open.store(0); }

void wait_for_callbacks() {
    // Polled without the host's Sleep: this also runs at unload, and a
    // virtual clock's Sleep would not pass any time.
    while (callbacks_inside.load() != 0) {
        std::this_thread::sleep_for(POLL);
    }
}

void let_callbacks_return() {
    // A callback that left on this thread has returned; one that left on
    // another thread a moment ago is given the rest of the moment.
    if (last_leave_thread.load() == this_thread_id()) return;
    const int64_t since = now_ns() - last_leave_ns.load();
    const int64_t moment = std::chrono::duration_cast<std::chrono::nanoseconds>(POLL).count();
    if (since >= 0 && since < moment) std::this_thread::sleep_for(std::chrono::nanoseconds(moment - since));
}
