#ifndef Z3D_POSITIONING_H
#define Z3D_POSITIONING_H

#include <cstdint>

// The 100 ms host timer callback that moves objects along their velocity.
void auto_update_service(uint32_t user);

#endif // Z3D_POSITIONING_H
