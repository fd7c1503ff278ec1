/*
 * Forwards the module's lock calls unchanged to the host's lock.
 */
#include "host/host_api.h"

void host_lock() { VEX_lock(); }
void host_unlock() { VEX_unlock(); }
