// A timer slot as the timer table keeps it (under timer_mutex; the lock
// order: host_impl.h).
#ifndef SOFTHOST_TIMER_H
#define SOFTHOST_TIMER_H

#include <cstdint>

#include "host/host_api.h"

namespace softhost::detail {

constexpr uint32_t kMaxTimers = 256;

struct Timer {
    bool allocated = false;
    uint32_t generation = 1;
    VexTimerCallback callback = nullptr;
    uint64_t period_ns = 0;  // 0: no period yet
    bool running = false;
    uint64_t due = 0;        // in clock units (see Impl::now_units)
    bool held = false;       // its provider is being unloaded: never fires
};

} // namespace softhost::detail

#endif // SOFTHOST_TIMER_H
