// The digital driver: opening it, closing it (which takes back its 2D
// samples) and the import that answers it.
#include "handles.h"
#include "host_impl.h"

namespace softhost {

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
    for (size_t slot = 0; slot < controls.size(); ++slot) {
        detail::VoiceControl& c = controls[slot];
        if (c.params.allocated) {
            c.params.allocated = false;
            c.params.status = SAMPLE_FREE;
            c.generation = detail::next_generation(c.generation);
        }
        // Its sound stops at once and for good, a released sample's fade
        // too: nothing queued stays for a later handle of the slot (or a
        // freed block) to wake. The mixer's side follows (handoff.cpp).
        c.started = false;
        c.half[0] = c.half[1] = detail::HalfView{};
        c.play_half = 0;
        end_gap(slot);
        send(command_for(detail::CommandKind::close, slot));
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
