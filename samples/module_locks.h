// The module's own locks.
//
// Lock order: stream_lock, then the host lock (VEX_lock), then vector_lock.
// A thread holding one of them only ever takes a lock further right, never
// one further left, and no lock is held across a wait (Sleep).
//
// - stream_lock serialises a stream fill and its two loads (timer thread)
//   with the entries that halt, restart, stop, resume or give new data to a
//   record (caller's thread). Host calls made under it never take the host
//   lock themselves (abi.md), so it cannot deadlock with the host.
// - vector_lock guards the positions, velocities, orientations and distances
//   of the samples and of the listener, so that no reader sees a vector half
//   written and a read-modify-write (an update step) takes effect whole. No
//   host call is ever made while it is held.
#ifndef Z3D_MODULE_LOCKS_H
#define Z3D_MODULE_LOCKS_H

#include <cstdint>
#include <mutex>

#include "samples/sample3d.h"

extern std::mutex stream_lock;
extern std::mutex vector_lock;

// Bumped (under stream_lock) by every entry that halts, restarts, stops,
// resumes or gives new data to a record, so that a stream tick that queried
// the host before such an entry can tell that its answers are stale.
extern uint32_t stream_generation[POOL_SIZE];

#endif // Z3D_MODULE_LOCKS_H
