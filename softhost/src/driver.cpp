// The digital driver: opening it, closing it (which takes back its 2D
// samples) and the import that answers it.
#include "handles.h"
#include "host_impl.h"

namespace softhost {

using detail::Voice;

void Host::Impl::open_driver() noexcept {
    std::lock_guard lock(state_mutex);
    if (driver != 0) return;
    driver_generation = (driver_generation + 1) & 0x0FFFFFFFu;
    if (driver_generation == 0) driver_generation = 1;
    driver = detail::kDriverTag | driver_generation;
}

void Host::Impl::close_driver() noexcept {
    std::lock_guard lock(state_mutex);
    driver = 0;
    for (size_t slot = 0; slot < voices.size(); ++slot) {
        Voice& v = voices[slot];
        if (v.allocated) {
            v.allocated = false;
            v.status = SAMPLE_FREE;
            v.generation = detail::next_generation(v.generation);
        }
        // Its sound stops at once and for good: no fade, no tail, no queued
        // half a later handle of the slot (or a freed block) could wake.
        v.gain[0] = v.gain[1] = 0.0f;
        v.ramp_done = v.ramp_length = 0;
        v.fresh = true;
        v.started = false;
        v.dry = false;
        v.dry_frames = 0;
        v.half[0] = v.half[1] = detail::Half{};
        v.play_half = 0;
        v.position = 0;
        v.resampler.reset(config.resampling);
        tails[slot].at = 0;
        tails[slot].left = 0;
    }
}

} // namespace softhost

// ------------------------------------------------------------------ imports

using softhost::current_host;

extern "C" {

HostDriver VEX_primary_digital_driver(HostDriver replacement) {
    softhost::Host::Impl* h = current_host();
    if (!h) return 0;
    if (replacement != 0) h->reject("VEX_primary_digital_driver: replacing the driver is not supported; the current one stays");
    std::lock_guard lock(h->state_mutex);
    return h->driver;
}

} // extern "C"
