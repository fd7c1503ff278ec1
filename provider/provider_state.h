// Provider globals: one instance each for the module's lifetime.
#ifndef Z3D_PROVIDER_STATE_H
#define Z3D_PROVIDER_STATE_H

#include <cstdint>

#include "host/host_api.h"

extern int32_t rear_advance;    // rear stream's lead, in samples of 8-bit data / 2
extern int32_t startup_count;   // unmatched start-ups
extern char error_text[256];    // the provider's last message
extern int32_t active;          // 1 while activated
extern HostDriver driver;
extern HostTimer stream_timer;
extern HostTimer auto_update_timer;
extern HostProvider provider_handle;
// Set when the process is exiting without having unloaded the module: the
// host may already be torn down, so unload then makes no host call.
extern int32_t process_exiting;

#endif // Z3D_PROVIDER_STATE_H
