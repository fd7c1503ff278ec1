// Arithmetic of the host's clocks, apart from the host so that the tests can
// check it at counts no render could reach.
#ifndef SOFTHOST_CLOCK_H
#define SOFTHOST_CLOCK_H

#include <chrono>
#include <cstdint>

namespace softhost::detail {

// Timer instants are clock units (Host::Impl::now_units) and run modulo
// 2^64: in virtual time a unit is a billionth of a frame, so the count wraps
// after about 1.8e10 frames (27 hours at 192 kHz, 5 days at 44.1 kHz). The
// instants compared lie at most a timer period (an hour) apart, so comparing
// them by their difference stays right across the wrap.
constexpr bool is_due(uint64_t due, uint64_t now) { return static_cast<int64_t>(due - now) <= 0; }
constexpr bool is_before(uint64_t a, uint64_t b) { return static_cast<int64_t>(a - b) < 0; }

// Virtual time: whole frames from `now` until `due`, rounded up; 1 when due.
constexpr uint64_t frames_until(uint64_t due, uint64_t now) {
    return is_due(due, now) ? 1 : (due - now + 999'999'999ull) / 1'000'000'000ull;
}

// How long `frames` frames play at `rate` Hz; frames x 1e9 would overflow
// after the same 1.8e10 frames.
constexpr std::chrono::nanoseconds frames_duration(uint64_t frames, uint32_t rate) {
    return std::chrono::seconds(static_cast<int64_t>(frames / rate)) +
           std::chrono::nanoseconds(static_cast<int64_t>((frames % rate) * 1'000'000'000ull / rate));
}

} // namespace softhost::detail

#endif // SOFTHOST_CLOCK_H
