// The host's clocks: the rendered or the real millisecond clock, the timer
// units, and Sleep, which waits only in real time.
#include <chrono>
#include <thread>

#include "host_impl.h"

namespace softhost {

// Derives time from the count of rendered frames in virtual time, or else from the steady clock
// since the host's creation. Callers get milliseconds cut to 32 bits, while timers use the finer
// units of now_units. At 48000 Hz, 24000 frames read as 500 ms.
uint32_t Host::Impl::time_ms() const noexcept {
    if (config.clock == Clock::virtual_time)
        return static_cast<uint32_t>(frames.load() * 1000 / config.output_rate);
    const auto elapsed = std::chrono::steady_clock::now() - created;
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A frame counts as 1e9 units, so at 48000 Hz a nanosecond is exactly 48000 units and nothing is
// rounded.
uint64_t Host::Impl::units_per_ns() const noexcept {
    return config.clock == Clock::virtual_time ? config.output_rate : 1;
}

uint64_t Host::Impl::now_units() const noexcept {
    if (config.clock == Clock::virtual_time) return frames.load() * 1'000'000'000ull;
    const auto elapsed = std::chrono::steady_clock::now() - created;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}
} // namespace softhost

// ------------------------------------------------------------------ imports

using softhost::current_host;

extern "C" {

uint32_t timeGetTime(void) {
    softhost::Host::Impl* h = current_host();
    return h ? h->time_ms() : 0;
}

void Sleep(uint32_t milliseconds) {
    softhost::Host::Impl* h = current_host();
    // Virtual time advances with frames, not by waiting.
    if (h && h->config.clock == softhost::Clock::virtual_time) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // extern "C"
