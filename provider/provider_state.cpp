/*
 * Defines the provider's shared state, all starting at zero.
 */
#include "provider/provider_state.h"

int32_t rear_advance = 0;
int32_t startup_count = 0;
// While the first byte is zero, Z3D_error returns null.
char error_text[256] = {};
int32_t active = 0;
HostDriver driver = 0;
HostTimer stream_timer = 0;
HostTimer auto_update_timer = 0;
HostProvider provider_handle = 0;
int32_t process_exiting = 0;
