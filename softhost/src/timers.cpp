// Timers: the table, starting and stopping, and firing them in virtual or
// real time.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>

#include "clock.h"
#include "handles.h"
#include "host_impl.h"

namespace softhost {

using detail::is_before;
using detail::is_due;
using detail::Timer;

// Keeps a fixed table of timers and calls their callbacks when they fall due, either from a caller
// that advances the clock (fire_due) or from a thread that sleeps until the earliest due time
// (timer_loop). Both paths fire through fire_one, which picks a timer under timer_mutex and drops
// the mutex for the call. The slot being fired and its thread stay recorded meanwhile, so that
// stopping, releasing or unloading can wait for the callback to end. Handles carry a slot and a
// generation, and releasing a slot moves the generation on.
static_assert(detail::kMaxTimers <= detail::kMaxSlots, "every timer slot fits a handle");

namespace {

constexpr uint64_t kMinPeriodNs = 1'000'000ull;            // 1 ms
constexpr uint64_t kMaxPeriodNs = 3'600'000'000'000ull;    // 1 hour

} // namespace

// ------------------------------------------------------------------ table

Timer* Host::Impl::find_timer(uint32_t handle, const char* caller) noexcept {
    // The caller holds timer_mutex, and the pointer returned is to be used under that hold.
    size_t slot = 0;
    if (detail::handle_slot(handle, detail::kTimerTag, timers.size(), slot)) {
        Timer& t = timers[slot];
        // A handle kept from before a release names a real slot but an old generation, so it
        // cannot reach the slot's next owner.
        if (t.allocated && detail::handle_generation(handle) == t.generation) return &t;
    }
    reject("%s: unknown timer handle 0x%08x", caller, handle);
    return nullptr;
}

uint32_t Host::Impl::register_timer(VexTimerCallback callback) noexcept {
    if (!callback) {
        reject("VEX_register_timer: no callback given");
        return 0;
    }
    std::lock_guard lock(timer_mutex);
    for (size_t slot = 0; slot < timers.size(); ++slot) {
        Timer& t = timers[slot];
        if (t.allocated) continue;
        t.allocated = true;
        // stop_timer frees a slot without clearing this flag, so a reused slot must drop it here
        // or its new timer would never fire.
        t.held = false;
        t.callback = callback;
        // With no period the timer may be started but is passed over when firing, until a period
        // is set.
        t.period_ns = 0;
        t.running = false;
        t.due = 0;
        return detail::slot_handle(detail::kTimerTag, t.generation, slot);
    }
    reject("VEX_register_timer: all %u timers are in use", detail::kMaxTimers);
    return 0;
}

void Host::Impl::set_timer_period_ns(uint32_t handle, uint64_t period_ns, const char* caller) noexcept {
    std::lock_guard lock(timer_mutex);
    Timer* t = find_timer(handle, caller);
    if (!t) return;
    if (period_ns < kMinPeriodNs || period_ns > kMaxPeriodNs) {
        reject("%s: the period is confined to 1 ms..1 hour", caller);
        // An outlying period is reported yet still applied at the nearest bound: 500,000 ns
        // becomes 1,000,000 ns.
        period_ns = std::clamp(period_ns, kMinPeriodNs, kMaxPeriodNs);
    }
    t->period_ns = period_ns;
    // A running timer counts its new period from now.
    if (t->running) t->due = now_units() + period_ns * units_per_ns();
    // The timer thread may be asleep until a due time that no longer holds; waking it makes it
    // scan the table again.
    timer_wake.notify_all();
}

void Host::Impl::start_timer(uint32_t handle) noexcept {
    std::lock_guard lock(timer_mutex);
    Timer* t = find_timer(handle, "VEX_start_timer");
    // Starting a running timer keeps its due time rather than beginning the period anew.
    if (!t || t->running) return;
    t->running = true;
    t->due = now_units() + t->period_ns * units_per_ns();
    timer_wake.notify_all();
}

void Host::Impl::wait_for_callback(std::unique_lock<std::mutex>& lock, int32_t slot, const char* caller) noexcept {
    // A callback that stops its own timer must not wait here, since it would be waiting for itself
    // to return.
    if (firing != slot || firing_thread == std::this_thread::get_id()) return;
    if (holds_global()) {
        // The callback may be waiting for the very lock this caller holds.
        reject("%s: called while holding VEX_lock; not waiting for the callback in progress", caller);
        return;
    }
    // The wait gives up timer_mutex, so the table may have changed by the time this returns.
    timer_done.wait(lock, [&] { return firing != slot; });
}

void Host::Impl::stop_timer(uint32_t handle, bool release, const char* caller) noexcept {
    std::unique_lock lock(timer_mutex);
    Timer* t = find_timer(handle, caller);
    if (!t) return;
    const int32_t slot = static_cast<int32_t>(t - timers.data());
    // Cleared before the wait, which lets go of the mutex; otherwise the timer could be picked
    // again meanwhile.
    t->running = false;
    wait_for_callback(lock, slot, caller);
    if (release) {
        Timer& freed = timers[static_cast<size_t>(slot)];
        freed.allocated = false;
        freed.callback = nullptr;
        freed.generation = detail::next_generation(freed.generation);
    }
    timer_wake.notify_all();
}

void Host::Impl::hold_timers_of(void* link_map) noexcept {
    std::unique_lock lock(timer_mutex);
    for (size_t slot = 0; slot < timers.size(); ++slot) {
        Timer& t = timers[slot];
        if (!t.allocated) continue;
        Dl_info info;
        void* found = nullptr;
        // The callback's address tells which loaded object it lies in; a timer belongs to the
        // provider when that object's link map is the one given.
        if (dladdr1(reinterpret_cast<void*>(t.callback), &info, &found, RTLD_DL_LINKMAP) == 0 || found != link_map)
            continue;
        t.held = true;
        wait_for_callback(lock, static_cast<int32_t>(slot), "unload_provider");
    }
}

void Host::Impl::release_held_timers() noexcept {
    std::unique_lock lock(timer_mutex);
    for (Timer& t : timers) {
        if (!t.allocated || !t.held) continue;
        reject("unload_provider: the provider left a timer registered; it is released");
        t.allocated = false;
        t.held = false;
        t.running = false;
        t.callback = nullptr;
        t.generation = detail::next_generation(t.generation);
    }
}

// ------------------------------------------------------------------ firing

bool Host::Impl::fire_one(uint64_t now) noexcept {
    std::unique_lock lock(timer_mutex);
    Timer* next = nullptr;
    for (Timer& t : timers) {
        if (t.allocated && t.running && !t.held && t.period_ns != 0 && is_due(t.due, now) && (!next || is_before(t.due, next->due)))
            next = &t;
    }
    if (!next) return false;
    const uint64_t period = next->period_ns * units_per_ns();
    // Counting from the due time rather than from now keeps the beat free of drift. With a period
    // of 10, due 100 and now 103, the next is 110. At now 125, real time skips to 135, while
    // virtual time fires for 100, 110 and 120 in turn.
    next->due += period;
    // A real-time timer that fell behind skips what it missed.
    if (config.clock == Clock::real_time && is_due(next->due, now)) next->due = now + period;
    const int32_t slot = static_cast<int32_t>(next - timers.data());
    // Copied while the mutex is held, because the callback may release its own timer and clear the
    // slot.
    const VexTimerCallback callback = next->callback;
    const uint32_t handle = detail::slot_handle(detail::kTimerTag, next->generation, static_cast<size_t>(slot));
    firing = slot;
    firing_thread = std::this_thread::get_id();
    // The callback may call the timer functions, which lock this same non-recursive mutex.
    lock.unlock();

    timer_calls.fetch_add(1);
    // An exception leaving this noexcept method would end the process.
    try {
        callback(handle);
    } catch (...) {
        reject("a timer callback threw an exception; it was caught");
    }
    release_global_left_by("a timer callback");

    lock.lock();
    firing = -1;
    firing_thread = std::thread::id{};
    timer_done.notify_all();
    return true;
}

void Host::Impl::fire_due() noexcept {
    // Read once, so time passing during the callbacks cannot prolong the loop.
    const uint64_t now = now_units();
    while (fire_one(now)) {
    }
}

uint64_t Host::Impl::frames_to_next_due() noexcept {
    std::lock_guard lock(timer_mutex);
    const uint64_t now = now_units();
    uint64_t best = 0;
    for (const Timer& t : timers) {
        if (!t.allocated || !t.running || t.held || t.period_ns == 0) continue;
        const uint64_t ahead = detail::frames_until(t.due, now);
        if (best == 0 || ahead < best) best = ahead;
    }
    // Stays 0 when no timer is able to fire.
    return best;
}

void Host::Impl::timer_loop() noexcept {
    std::unique_lock lock(timer_mutex);
    while (!timer_quit) {
        const uint64_t now = now_units();
        bool any = false;
        uint64_t earliest = 0;
        for (const Timer& t : timers) {
            if (!t.allocated || !t.running || t.held || t.period_ns == 0) continue;
            if (!any || is_before(t.due, earliest)) earliest = t.due;
            any = true;
        }
        if (any && is_due(earliest, now)) {
            lock.unlock();
            // Looks for the due timer afresh, so one stopped while the mutex was free is simply
            // not fired.
            fire_one(now);
            lock.lock();
            continue;
        }
        if (!any) {
            timer_wake.wait(lock);
        } else {
            // Any wake, even a spurious one, only leads to another scan.
            timer_wake.wait_until(lock, created + std::chrono::nanoseconds(earliest));
        }
    }
}

void Host::Impl::stop_timer_thread() noexcept {
    {
        std::lock_guard lock(timer_mutex);
        // Set under the mutex so that the loop cannot miss it between its test and its wait.
        timer_quit = true;
        timer_wake.notify_all();
    }
    // Joined after the mutex is free, since the loop needs it to finish. Must not run on the timer
    // thread itself.
    if (timer_thread.joinable()) timer_thread.join();
}

} // namespace softhost

// ------------------------------------------------------------------ imports

using softhost::current_host;

extern "C" {

HostTimer VEX_register_timer(VexTimerCallback callback) {
    softhost::Host::Impl* h = current_host();
    return h ? h->register_timer(callback) : 0;
}

void VEX_set_timer_period(HostTimer timer, uint32_t microseconds) {
    if (softhost::Host::Impl* h = current_host())
        h->set_timer_period_ns(timer, static_cast<uint64_t>(microseconds) * 1000u, "VEX_set_timer_period");
}

void VEX_set_timer_frequency(HostTimer timer, uint32_t hertz) {
    softhost::Host::Impl* h = current_host();
    if (!h) return;
    if (hertz == 0) {
        h->reject("VEX_set_timer_frequency: 0 Hz; the period is unchanged");
        return;
    }
    // Whole-number division: 60 Hz gives 16,666,666 ns. Above 1000 Hz the result falls under 1 ms
    // and is raised to it.
    h->set_timer_period_ns(timer, 1'000'000'000ull / hertz, "VEX_set_timer_frequency");
}

void VEX_start_timer(HostTimer timer) {
    if (softhost::Host::Impl* h = current_host()) h->start_timer(timer);
}

void VEX_stop_timer(HostTimer timer) {
    // The handle and its period outlast the stop, so the timer can be started again.
    if (softhost::Host::Impl* h = current_host()) h->stop_timer(timer, false, "VEX_stop_timer");
}

void VEX_release_timer_handle(HostTimer timer) {
    if (softhost::Host::Impl* h = current_host()) h->stop_timer(timer, true, "VEX_release_timer_handle");
}

} // extern "C"
