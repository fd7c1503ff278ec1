// The module's load entry: builds the pan table and publishes the two
// interface tables at load, withdraws them at unload.
#include "host/host_api.h"
#include "provider/callback_gate.h"
#include "provider/provider_state.h"
#include "samples/sample3d.h"
#include "spatial/mixer.h"
#include "z3d_surround.h"

namespace {

enum : uint32_t {
    REASON_PROCESS_DETACH = 0,
    REASON_PROCESS_ATTACH = 1
};

template <class Routine>
InterfaceEntry function_row(const char* name, Routine* routine) {
    return InterfaceEntry{ENTRY_FUNCTION, name, reinterpret_cast<intptr_t>(routine), VALUE_NONE};
}

InterfaceEntry value_row(int32_t kind, const char* name, int32_t token, int32_t format) {
    return InterfaceEntry{kind, name, token, format};
}

void fill_audio_rows(InterfaceEntry (&rows)[Z3D_AUDIO_INTERFACE_ROWS]) {
    int32_t n = 0;
    rows[n++] = value_row(ENTRY_ATTRIBUTE, "Name", TOKEN_NAME, VALUE_STRING);
    rows[n++] = value_row(ENTRY_ATTRIBUTE, "Version", TOKEN_VERSION, VALUE_VERSION);
    rows[n++] = value_row(ENTRY_ATTRIBUTE, "Maximum supported samples", TOKEN_MAX_SAMPLES, VALUE_INTEGER);
    rows[n++] = value_row(ENTRY_PREFERENCE, "Maximum supported samples", TOKEN_MAX_SAMPLES, VALUE_INTEGER);
    rows[n++] = value_row(ENTRY_ATTRIBUTE, "Rear advance samples", TOKEN_REAR_ADVANCE, VALUE_INTEGER);
    rows[n++] = value_row(ENTRY_PREFERENCE, "Rear advance samples", TOKEN_REAR_ADVANCE, VALUE_INTEGER);
    rows[n++] = function_row("PROVIDER_query_attribute", PROVIDER_query_attribute);
    rows[n++] = function_row("Z3D_startup", Z3D_startup);
    rows[n++] = function_row("Z3D_error", Z3D_error);
    rows[n++] = function_row("Z3D_shutdown", Z3D_shutdown);
    rows[n++] = function_row("Z3D_set_provider_preference", Z3D_set_provider_preference);
    rows[n++] = function_row("Z3D_activate", Z3D_activate);
    rows[n++] = function_row("Z3D_allocate_3D_sample_handle", Z3D_allocate_3D_sample_handle);
    rows[n++] = function_row("Z3D_release_3D_sample_handle", Z3D_release_3D_sample_handle);
    rows[n++] = function_row("Z3D_start_3D_sample", Z3D_start_3D_sample);
    rows[n++] = function_row("Z3D_stop_3D_sample", Z3D_stop_3D_sample);
    rows[n++] = function_row("Z3D_resume_3D_sample", Z3D_resume_3D_sample);
    rows[n++] = function_row("Z3D_end_3D_sample", Z3D_end_3D_sample);
    rows[n++] = function_row("Z3D_set_3D_sample_data", Z3D_set_3D_sample_data);
    rows[n++] = function_row("Z3D_set_3D_sample_volume", Z3D_set_3D_sample_volume);
    rows[n++] = function_row("Z3D_set_3D_sample_playback_rate", Z3D_set_3D_sample_playback_rate);
    rows[n++] = function_row("Z3D_set_3D_sample_offset", Z3D_set_3D_sample_offset);
    rows[n++] = function_row("Z3D_set_3D_sample_loop_count", Z3D_set_3D_sample_loop_count);
    rows[n++] = function_row("Z3D_set_3D_sample_loop_block", Z3D_set_3D_sample_loop_block);
    rows[n++] = function_row("Z3D_3D_sample_status", Z3D_3D_sample_status);
    rows[n++] = function_row("Z3D_3D_sample_volume", Z3D_3D_sample_volume);
    rows[n++] = function_row("Z3D_3D_sample_playback_rate", Z3D_3D_sample_playback_rate);
    rows[n++] = function_row("Z3D_3D_sample_offset", Z3D_3D_sample_offset);
    rows[n++] = function_row("Z3D_3D_sample_length", Z3D_3D_sample_length);
    rows[n++] = function_row("Z3D_3D_sample_loop_count", Z3D_3D_sample_loop_count);
    rows[n++] = function_row("Z3D_set_3D_sample_distances", Z3D_set_3D_sample_distances);
    rows[n++] = function_row("Z3D_3D_sample_distances", Z3D_3D_sample_distances);
    rows[n++] = function_row("Z3D_active_3D_sample_count", Z3D_active_3D_sample_count);
    rows[n++] = function_row("Z3D_3D_open_listener", Z3D_3D_open_listener);
    rows[n++] = function_row("Z3D_3D_close_listener", Z3D_3D_close_listener);
    rows[n++] = function_row("Z3D_3D_open_object", Z3D_3D_open_object);
    // Closing does nothing for any object, so one routine serves both rows.
    rows[n++] = function_row("Z3D_3D_close_object", Z3D_3D_close_listener);
    rows[n++] = function_row("Z3D_set_3D_position", Z3D_set_3D_position);
    rows[n++] = function_row("Z3D_set_3D_velocity", Z3D_set_3D_velocity);
    rows[n++] = function_row("Z3D_set_3D_velocity_vector", Z3D_set_3D_velocity_vector);
    rows[n++] = function_row("Z3D_set_3D_orientation", Z3D_set_3D_orientation);
    rows[n++] = function_row("Z3D_3D_position", Z3D_3D_position);
    rows[n++] = function_row("Z3D_3D_velocity", Z3D_3D_velocity);
    rows[n++] = function_row("Z3D_3D_orientation", Z3D_3D_orientation);
    rows[n++] = function_row("Z3D_3D_update_position", Z3D_3D_update_position);
    rows[n++] = function_row("Z3D_3D_auto_update_position", Z3D_3D_auto_update_position);
}

void fill_sample_rows(InterfaceEntry (&rows)[Z3D_SAMPLE_INTERFACE_ROWS]) {
    int32_t n = 0;
    rows[n++] = value_row(ENTRY_ATTRIBUTE, "Reflect time", TOKEN_REFLECT_TIME, VALUE_FLOAT);
    rows[n++] = value_row(ENTRY_ATTRIBUTE, "Effect volume", TOKEN_EFFECT_VOLUME, VALUE_FLOAT);
    rows[n++] = value_row(ENTRY_ATTRIBUTE, "Decay time", TOKEN_DECAY_TIME, VALUE_FLOAT);
    rows[n++] = value_row(ENTRY_PREFERENCE, "Reflect time", TOKEN_REFLECT_TIME, VALUE_FLOAT);
    rows[n++] = value_row(ENTRY_PREFERENCE, "Effect volume", TOKEN_EFFECT_VOLUME, VALUE_FLOAT);
    rows[n++] = value_row(ENTRY_PREFERENCE, "Decay time", TOKEN_DECAY_TIME, VALUE_FLOAT);
    rows[n++] = function_row("Z3D_3D_sample_query_attribute", Z3D_3D_sample_query_attribute);
    rows[n++] = function_row("Z3D_3D_set_sample_preference", Z3D_3D_set_sample_preference);
}

void load() {
    // Complete before any entry can be reached.
    build_pan_table();
    provider_handle = HUB_provider_library_handle();

    // The broker copies what it keeps during the call; the rows live only
    // as long as this one.
    InterfaceEntry audio_rows[Z3D_AUDIO_INTERFACE_ROWS];
    fill_audio_rows(audio_rows);
    HUB_register_interface(provider_handle, Z3D_AUDIO_INTERFACE_NAME, Z3D_AUDIO_INTERFACE_ROWS, audio_rows);

    InterfaceEntry sample_rows[Z3D_SAMPLE_INTERFACE_ROWS];
    fill_sample_rows(sample_rows);
    HUB_register_interface(provider_handle, Z3D_SAMPLE_INTERFACE_NAME, Z3D_SAMPLE_INTERFACE_ROWS, sample_rows);
}

void unload() {
    if (shared_load(process_exiting) != 0) {
        // The process is exiting and the host may be gone: only what needs
        // no host. A timer that still fires finds the gate closed; what the
        // host holds for the module ends with the process.
        set_pool_closing(true);
        close_callbacks();
        return;
    }
    // Running timers would call into code that is about to be unmapped, so
    // an active provider is switched off first, and unload returns only once
    // no callback is inside the module.
    if (shared_load(active) != 0) {
        Z3D_activate(0);
    }
    close_callbacks();
    wait_for_callbacks();
    let_callbacks_return();
    HUB_unregister_interface(provider_handle, nullptr, 0, nullptr);
}

} // namespace

extern "C" int32_t DllMain(void* instance, uint32_t reason, void* reserved) {
    (void)instance;
    (void)reserved;
    switch (reason) {
    case REASON_PROCESS_ATTACH:
        load();
        break;
    case REASON_PROCESS_DETACH:
        unload();
        break;
    default:
        break; // thread start or end
    }
    return 1;
}
