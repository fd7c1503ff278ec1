#ifndef Z3D_STREAM_SERVICE_H
#define Z3D_STREAM_SERVICE_H

#include <cstdint>

// The 30 Hz host timer callback that keeps every playing sample fed.
void stream_service(uint32_t user);

#endif // Z3D_STREAM_SERVICE_H
