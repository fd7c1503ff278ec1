// Puts every global the module keeps back to its load-time value, so that a
// test starts as if the module had just been loaded (before registration).
//
// Header only, and to be included only by tests that link z3d_core: the
// recording host library is also linked into an executable that loads the
// real module and must not pull in the module's code.
#ifndef Z3D_TESTS_MODULE_STATE_H
#define Z3D_TESTS_MODULE_STATE_H

#include <cstdint>
#include <cstring>

#include "provider/callback_gate.h"
#include "provider/provider_state.h"
#include "provider/module_locks.h"
#include "samples/sample3d.h"
#include "spatial/listener.h"
#include "spatial/mixer.h"
#include "stream/encoder.h"

namespace z3d_test {

// Touches no host: call it after the recording host has been reset.
inline void reset_module_state() {
    for (Sample3D& record : sample_pool.records) {
        record = Sample3D{};
    }
    sample_pool.sample_count = -1;
    sample_pool.max_samples = 16;
    set_pool_closing(false);
    close_callbacks();
    process_exiting = 0;
    rear_advance = 0;
    encoder_loops = ENCODER_LOOPS_WIDEST;
    startup_count = 0;
    std::memset(error_text, 0, sizeof error_text);
    active = 0;
    driver = 0;
    stream_timer = 0;
    auto_update_timer = 0;
    provider_handle = 0;
    listener = ListenerState{};
    build_pan_table(); // as the load entry does, before anything can be reached
}

} // namespace z3d_test

#endif // Z3D_TESTS_MODULE_STATE_H
