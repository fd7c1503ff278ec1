/*
 * Defines the module-wide mutexes and advances a record's change counter.
 */
#include "provider/module_locks.h"

std::mutex activation_lock;
std::mutex pool_lock;
std::mutex stream_lock;
std::mutex vector_lock;

void bump_generation(Sample3D& sample) {
    // Load and store are separate steps; stream_lock prevents lost increments.
    shared_store(sample.stream_generation, shared_load(sample.stream_generation) + 1u);
}
