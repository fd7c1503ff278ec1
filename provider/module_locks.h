// The module's own locks, shared by provider/, samples/, stream/ and spatial/.
//
// Lock order: activation_lock, then stream_lock, then the host lock
// (VEX_lock), then vector_lock. pool_lock is never held together with any
// other lock. A thread holding one of them only ever takes a lock further
// right, never one further left, and no lock but activation_lock is held
// across a wait (Sleep, or deactivation's wait for the timer callbacks).
//
// Deactivation stands at the left end: it holds activation_lock throughout,
// closes the callback gate and calls VEX_stop_timer holding nothing else (so
// a host whose VEX_stop_timer waits for a callback in progress waits for one
// that can finish), takes stream_lock once per record to mark it free, waits
// for the callbacks holding nothing but activation_lock, and only then gives
// the host samples and buffers back under the host lock.
//
// - activation_lock serialises Z3D_activate: activation, deactivation and
//   the deactivation that unload makes. Timer callbacks and the other entries
//   never take it, so deactivation may hold it while VEX_stop_timer waits for
//   a callback in progress and while it waits for the callbacks itself.
// - pool_lock makes allocation's search and claim of a free slot, and
//   release's return of it, one step. No host call is made under it.
// - stream_lock serialises a stream fill and its two loads (timer thread)
//   with the entries that halt, restart, stop, resume or give new data to a
//   record (caller's thread), and with deactivation marking the records
//   free. Host calls made under it never take the host lock themselves
//   (abi.md), so it cannot deadlock with the host.
// - vector_lock guards the positions, velocities, orientations and distances
//   of the samples and of the listener, so that no reader sees a vector half
//   written and a read-modify-write (an update step) takes effect whole. No
//   host call is ever made while it is held.
#ifndef Z3D_MODULE_LOCKS_H
#define Z3D_MODULE_LOCKS_H

#include <mutex>

#include "samples/sample3d.h"

extern std::mutex activation_lock;
extern std::mutex pool_lock;
extern std::mutex stream_lock;
extern std::mutex vector_lock;

// Under stream_lock, by every change that halts, restarts, stops, resumes,
// gives new data to or frees a record, so that a stream tick that queried the
// host before such a change can tell that its answers are stale.
void bump_generation(Sample3D& sample);

#endif // Z3D_MODULE_LOCKS_H
