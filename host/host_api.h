// The host sound library as the module sees it: every operation the module
// imports. The module leaves these symbols undefined; the process that loads
// it (a host library in the global scope, or an executable linked with
// -rdynamic) provides them.
#ifndef Z3D_HOST_API_H
#define Z3D_HOST_API_H

#include <stdint.h>

#include "z3d_surround.h"

#if defined(__GNUC__)
#define Z3D_IMPORT __attribute__((visibility("default")))
#else
#define Z3D_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Opaque host handles; 0 means none.
typedef uint32_t HostProvider;
typedef uint32_t HostDriver;
typedef uint32_t HostSample;
typedef uint32_t HostTimer;

// Formats of VEX_set_sample_type: interleaved stereo of 8 or 16 bits.
enum {
    HOST_FORMAT_STEREO_8 = 2,
    HOST_FORMAT_STEREO_16 = 3
};
enum {
    HOST_FLAGS_UNSIGNED = 0,
    HOST_FLAGS_SIGNED = 1
};
// VEX_get_preference: the default volume of a new 2D sample.
enum { HOST_PREFERENCE_DEFAULT_VOLUME = 2 };

Z3D_IMPORT HostProvider HUB_provider_library_handle(void);
Z3D_IMPORT int32_t HUB_register_interface(HostProvider provider, const char* name, int32_t entries, const InterfaceEntry* rows);
Z3D_IMPORT int32_t HUB_unregister_interface(HostProvider provider, const char* name, int32_t entries, const InterfaceEntry* rows);

Z3D_IMPORT HostDriver VEX_primary_digital_driver(HostDriver replacement);
Z3D_IMPORT HostSample VEX_allocate_sample_handle(HostDriver driver);
Z3D_IMPORT void VEX_release_sample_handle(HostSample sample);
Z3D_IMPORT void VEX_init_sample(HostSample sample);
Z3D_IMPORT void VEX_set_sample_type(HostSample sample, int32_t format, uint32_t flags);
Z3D_IMPORT void VEX_set_sample_playback_rate(HostSample sample, int32_t hz);
Z3D_IMPORT void VEX_set_sample_volume(HostSample sample, int32_t volume);
Z3D_IMPORT void VEX_set_sample_pan(HostSample sample, int32_t pan);
Z3D_IMPORT void VEX_set_sample_reverb(HostSample sample, float effect_volume, float reflect_time, float decay_time);
Z3D_IMPORT int32_t VEX_sample_buffer_ready(HostSample sample);
Z3D_IMPORT void VEX_load_sample_buffer(HostSample sample, int32_t index, const void* memory, uint32_t bytes);
Z3D_IMPORT int32_t VEX_sample_status(HostSample sample);
Z3D_IMPORT void VEX_stop_sample(HostSample sample);
Z3D_IMPORT void VEX_resume_sample(HostSample sample);
Z3D_IMPORT void VEX_end_sample(HostSample sample);
Z3D_IMPORT HostTimer VEX_register_timer(VexTimerCallback callback);
Z3D_IMPORT void VEX_set_timer_period(HostTimer timer, uint32_t microseconds);
Z3D_IMPORT void VEX_set_timer_frequency(HostTimer timer, uint32_t hertz);
Z3D_IMPORT void VEX_start_timer(HostTimer timer);
Z3D_IMPORT void VEX_stop_timer(HostTimer timer);
Z3D_IMPORT void VEX_release_timer_handle(HostTimer timer);
Z3D_IMPORT void* VEX_mem_alloc_lock(uint32_t bytes);
Z3D_IMPORT void VEX_mem_free_lock(void* memory);
Z3D_IMPORT int32_t VEX_get_preference(uint32_t number);
Z3D_IMPORT void VEX_set_error(const char* text);
Z3D_IMPORT void VEX_lock(void);
Z3D_IMPORT void VEX_unlock(void);

Z3D_IMPORT uint32_t timeGetTime(void);
Z3D_IMPORT void Sleep(uint32_t milliseconds);

#ifdef __cplusplus
} // extern "C"
#endif

#ifdef __cplusplus
// The module takes the host's global lock only through these two, so that
// every lock site is easy to find.
void host_lock();
void host_unlock();
#endif

#endif // Z3D_HOST_API_H
