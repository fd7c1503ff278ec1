#include "provider/callback_gate.h"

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

constexpr auto POLL = std::chrono::milliseconds(1);

} // namespace

bool enter_callback() {
    callbacks_inside.fetch_add(1);
    return gate_open.load() != 0;
}

// The decrement is the last thing a callback does in the module's code; no
// notification follows it, so after the count reaches 0 only the callback's
// return instruction is left.
void leave_callback() { callbacks_inside.fetch_sub(1); }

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

void let_callbacks_return() { std::this_thread::sleep_for(POLL); }
