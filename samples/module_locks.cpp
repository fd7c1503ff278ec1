/*
 * Gives the module's shared locks and zero-initialised stream generation counters their single
 * definition.
 */
#include "samples/module_locks.h"

std::mutex stream_lock;
std::mutex vector_lock;
uint32_t stream_generation[POOL_SIZE] = {};
