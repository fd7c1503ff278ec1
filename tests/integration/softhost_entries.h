// The module's entries as the software host's broker finds them by row name.
#ifndef Z3D_TESTS_SOFTHOST_ENTRIES_H
#define Z3D_TESTS_SOFTHOST_ENTRIES_H

#include "softhost/softhost.h"
#include "z3d_surround.h"

namespace integration {

// Collects typed pointers to the module's entries, each looked up by name in the interface given
// to the constructor. Members bear the names of the global functions, so a call such as
// z3d.Z3D_activate(1) reads like a direct one but goes through the registered row. The pointers
// lead into the loaded module, so an object must not be used after its provider is unloaded.
struct SofthostEntries {
    // Z3D_ROW uses one name three times: as the member, as the type to cast to and, as text, as
    // the row to find, so the three cannot drift apart.
    explicit SofthostEntries(const softhost::Interface& a)
#define Z3D_ROW(name) name(a.function<decltype(::name)>(#name))
        : Z3D_ROW(Z3D_activate), Z3D_ROW(Z3D_allocate_3D_sample_handle), Z3D_ROW(Z3D_release_3D_sample_handle),
          Z3D_ROW(Z3D_set_3D_sample_data), Z3D_ROW(Z3D_set_3D_sample_loop_count), Z3D_ROW(Z3D_set_3D_sample_volume),
          Z3D_ROW(Z3D_set_3D_sample_playback_rate), Z3D_ROW(Z3D_start_3D_sample), Z3D_ROW(Z3D_stop_3D_sample),
          Z3D_ROW(Z3D_resume_3D_sample), Z3D_ROW(Z3D_end_3D_sample), Z3D_ROW(Z3D_3D_sample_status),
          Z3D_ROW(Z3D_set_3D_position), Z3D_ROW(Z3D_set_3D_velocity_vector), Z3D_ROW(Z3D_set_3D_orientation),
          Z3D_ROW(Z3D_3D_position), Z3D_ROW(Z3D_3D_velocity), Z3D_ROW(Z3D_3D_auto_update_position),
          Z3D_ROW(Z3D_3D_open_listener) {}
#undef Z3D_ROW
    // The leading :: is needed because the member hides the function of the same name. A new entry
    // needs both a member here and a Z3D_ROW above, in the same order; without the row its pointer
    // stays uninitialised.
    decltype(&::Z3D_activate) Z3D_activate;
    decltype(&::Z3D_allocate_3D_sample_handle) Z3D_allocate_3D_sample_handle;
    decltype(&::Z3D_release_3D_sample_handle) Z3D_release_3D_sample_handle;
    decltype(&::Z3D_set_3D_sample_data) Z3D_set_3D_sample_data;
    decltype(&::Z3D_set_3D_sample_loop_count) Z3D_set_3D_sample_loop_count;
    decltype(&::Z3D_set_3D_sample_volume) Z3D_set_3D_sample_volume;
    decltype(&::Z3D_set_3D_sample_playback_rate) Z3D_set_3D_sample_playback_rate;
    decltype(&::Z3D_start_3D_sample) Z3D_start_3D_sample;
    decltype(&::Z3D_stop_3D_sample) Z3D_stop_3D_sample;
    decltype(&::Z3D_resume_3D_sample) Z3D_resume_3D_sample;
    decltype(&::Z3D_end_3D_sample) Z3D_end_3D_sample;
    decltype(&::Z3D_3D_sample_status) Z3D_3D_sample_status;
    decltype(&::Z3D_set_3D_position) Z3D_set_3D_position;
    decltype(&::Z3D_set_3D_velocity_vector) Z3D_set_3D_velocity_vector;
    decltype(&::Z3D_set_3D_orientation) Z3D_set_3D_orientation;
    decltype(&::Z3D_3D_position) Z3D_3D_position;
    decltype(&::Z3D_3D_velocity) Z3D_3D_velocity;
    decltype(&::Z3D_3D_auto_update_position) Z3D_3D_auto_update_position;
    decltype(&::Z3D_3D_open_listener) Z3D_3D_open_listener;
};

} // namespace integration

#endif // Z3D_TESTS_SOFTHOST_ENTRIES_H
