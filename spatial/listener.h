// The one listener: where it is, how it moves and which way it faces.
#ifndef Z3D_LISTENER_H
#define Z3D_LISTENER_H

#include <cstdint>

#include "samples/sample3d.h"

struct ListenerState {
    Vec3 position;
    Vec3 velocity;
    Vec3 face;
    Vec3 up;
    Vec3 right; // up x face, derived whenever the orientation is set
    int32_t auto_update;
};

extern ListenerState listener;

#endif // Z3D_LISTENER_H
