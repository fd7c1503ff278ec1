/*
 * Runs code under test on extra threads and lets the test bound how long it waits for them.
 * HeldTimer arms a hold from inside its new thread and then calls the callback, while
 * returns_within leaves a late action running in the shared background thread.
 */
#include "held_timer.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace rec {
namespace {

constexpr auto HOLD_PATIENCE = std::chrono::seconds(5);

std::thread background;

} // namespace

HeldTimer::HeldTimer(VexTimerCallback callback, const std::string& hold_call) {
    thread_ = std::thread([this, callback, hold_call] {
        // Armed before the constructor returns; otherwise an early release would be wiped out by
        // hold_at and the tick would wait for good.
        hold_at(hold_call, std::this_thread::get_id());
        armed_.store(true);
        callback(0);
        finished_.store(true);
    });
    while (!armed_.load()) std::this_thread::yield();
}

HeldTimer::~HeldTimer() { release_and_join(); }

bool HeldTimer::held() { return wait_until_held(HOLD_PATIENCE); }

void HeldTimer::release_and_join() {
    release_hold();
    if (thread_.joinable()) thread_.join();
}

bool returns_within(std::function<void()> action, std::chrono::milliseconds patience) {
    // Assigning to a thread that is still joinable would terminate the process.
    join_background();
    // Shared with the thread, which may outlive this call.
    auto done = std::make_shared<bool>(false);
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    background = std::thread([action = std::move(action), done, state] {
        action();
        std::lock_guard<std::mutex> lock(state->first);
        *done = true;
        state->second.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->first);
    return state->second.wait_for(lock, patience, [&] { return *done; });
}

void join_background() {
    if (background.joinable()) background.join();
}

} // namespace rec
