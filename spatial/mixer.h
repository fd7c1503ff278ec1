// The spatial mixer and its pan table: how loud each stream of a sample is,
// where its front stream is panned and at which rate it plays, as heard by
// the listener.
#ifndef Z3D_MIXER_H
#define Z3D_MIXER_H

#include <cstdint>

#include "samples/sample3d.h"

constexpr int32_t PAN_TABLE_SIZE = 2049;
extern uint8_t pan_table[PAN_TABLE_SIZE];

void build_pan_table();
void spatialize_sample(Sample3D& sample);
void spatialize_all_samples();

#endif // Z3D_MIXER_H
