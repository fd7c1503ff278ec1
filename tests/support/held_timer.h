// A timer thread of the test's own for a host whose VEX_stop_timer does not
// wait for a callback in progress (the recording host's does not): it runs
// one tick of a timer's callback on a thread of its own and can hold that
// tick inside a chosen host call, so that the test decides when a callback
// in flight goes on, e.g. only after a deactivation or an unload has begun.
#ifndef Z3D_TESTS_HELD_TIMER_H
#define Z3D_TESTS_HELD_TIMER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "recording_host.h"

namespace rec {

class HeldTimer {
public:
    // Runs callback(0) once on a new thread, held at its first call of the
    // import `hold_call`.
    HeldTimer(VexTimerCallback callback, const std::string& hold_call);
    ~HeldTimer(); // releases and joins
    HeldTimer(const HeldTimer&) = delete;
    HeldTimer& operator=(const HeldTimer&) = delete;

    // Whether the tick reached its hold (waits up to a few seconds).
    bool held();
    // Lets the tick go on and waits until it has returned.
    void release_and_join();
    // Whether the callback has returned.
    bool finished() const { return finished_.load(); }

private:
    std::atomic<bool> finished_{false};
    std::atomic<bool> armed_{false};
    std::thread thread_;
};

// Runs `action` on a thread of its own and waits until it has returned or
// `patience` has passed; true when it returned in time. The thread is joined
// by join_background().
bool returns_within(std::function<void()> action, std::chrono::milliseconds patience);
void join_background();

} // namespace rec

#endif // Z3D_TESTS_HELD_TIMER_H
