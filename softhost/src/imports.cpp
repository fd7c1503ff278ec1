// Placeholder imports: every host entry the provider binds to.
#include "host/host_api.h"

extern "C" {
HostProvider HUB_provider_library_handle(void) { return 0; }
int32_t HUB_register_interface(HostProvider, const char*, int32_t, const InterfaceEntry*) { return 0; }
int32_t HUB_unregister_interface(HostProvider, const char*, int32_t, const InterfaceEntry*) { return 0; }
HostDriver VEX_primary_digital_driver(HostDriver) { return 0; }
HostSample VEX_allocate_sample_handle(HostDriver) { return 0; }
void VEX_release_sample_handle(HostSample) {}
void VEX_init_sample(HostSample) {}
void VEX_set_sample_type(HostSample, int32_t, uint32_t) {}
void VEX_set_sample_playback_rate(HostSample, int32_t) {}
void VEX_set_sample_volume(HostSample, int32_t) {}
void VEX_set_sample_pan(HostSample, int32_t) {}
void VEX_set_sample_reverb(HostSample, float, float, float) {}
// Answers -1 because 0 and 1 are the indices of a sample's two halves, so 0 would name a real one.
int32_t VEX_sample_buffer_ready(HostSample) { return -1; }
void VEX_load_sample_buffer(HostSample, int32_t, const void*, uint32_t) {}
int32_t VEX_sample_status(HostSample) { return SAMPLE_FREE; }
void VEX_stop_sample(HostSample) {}
void VEX_resume_sample(HostSample) {}
void VEX_end_sample(HostSample) {}
HostTimer VEX_register_timer(VexTimerCallback) { return 0; }
void VEX_set_timer_period(HostTimer, uint32_t) {}
void VEX_set_timer_frequency(HostTimer, uint32_t) {}
void VEX_start_timer(HostTimer) {}
void VEX_stop_timer(HostTimer) {}
void VEX_release_timer_handle(HostTimer) {}
void* VEX_mem_alloc_lock(uint32_t) { return nullptr; }
void VEX_mem_free_lock(void*) {}
int32_t VEX_get_preference(uint32_t) { return 0; }
void VEX_set_error(const char*) {}
void VEX_lock(void) {}
void VEX_unlock(void) {}
// Time stands still here, and Sleep below returns at once, so a loop that waits for this value to
// advance would not end.
uint32_t timeGetTime(void) { return 0; }
void Sleep(uint32_t) {}
}
