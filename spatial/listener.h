// The listener, the pan table and the spatial mixer.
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

constexpr int32_t PAN_TABLE_SIZE = 2049;
extern uint8_t pan_table[PAN_TABLE_SIZE];

void build_pan_table();
void spatialize_sample(Sample3D& sample);
void spatialize_all_samples();

#endif // Z3D_LISTENER_H
