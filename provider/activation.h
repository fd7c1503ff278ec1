#ifndef Z3D_ACTIVATION_H
#define Z3D_ACTIVATION_H

#include "samples/sample3d.h"

// Gives back a slot's four stream buffers and two host samples.
void free_sample_resources(Sample3D& sample);

#endif // Z3D_ACTIVATION_H
