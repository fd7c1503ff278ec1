#ifndef Z3D_PLAYBACK_H
#define Z3D_PLAYBACK_H

#include "samples/sample3d.h"

// Initialises both host samples and gives them the stream format and the
// nominal rate. No host lock; the caller holds stream_lock.
void prepare_2D_pair(Sample3D& sample);

// Ends both host samples, marks the record done and prepares the pair again.
// False, doing nothing, when the record is free by the time stream_lock is
// held.
bool halt_2D_pair(Sample3D& sample);

#endif // Z3D_PLAYBACK_H
