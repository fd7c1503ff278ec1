// The fuzzing host: every import of the module, in process, with answers
// the fuzzer chooses and a check of the host's rules after every call. A
// broken rule ends the run with a message naming it (abort), which libFuzzer
// reports as a crash with the input that led to it.
//
// Rules checked:
// - no call with a 2D sample that was never handed out or already released,
//   nor with a timer that was never registered or already released;
// - every load names a half 0 or 1 and lies wholly inside a live block of
//   VEX_mem_alloc_lock memory (never freed, never foreign memory);
// - volumes and pans within 0..127, rates from 1 up to 8 x the largest rate
//   the module was ever given;
// - VEX_lock never nested, VEX_unlock only by the holder, no Sleep under the
//   lock, the lock free whenever an entry or a callback returns;
// - after a deactivation that succeeded, no 2D sample, block or running
//   timer is left; after unload, no interface either.
#ifndef Z3D_FUZZ_HOST_H
#define Z3D_FUZZ_HOST_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/host_api.h"

namespace fuzz_host {

struct Answers {
    bool driver_present = true;
    int32_t free_2d_samples = 256;
    int32_t fail_alloc_at = 0;      // VEX_mem_alloc_lock fails at this call (1-based); 0: never
    int32_t default_volume = 127;
    int32_t buffer_ready = 0;       // VEX_sample_buffer_ready's answer when no queue is set
    int32_t stopped_status = SAMPLE_STOPPED; // what a stopped 2D sample reports
};

// A fresh host: forgets everything, gives back all memory.
void reset(const Answers& answers);
Answers& answers();

// Queue answers of VEX_sample_buffer_ready for one 2D sample (ignored for an
// unknown one).
void queue_buffer_ready(HostSample sample, const std::vector<int32_t>& queued);
// The largest nominal rate the module has been given, for the rate bound.
void note_rate(int64_t hz);
void advance_clock(uint32_t ms);

// Runs one tick of a timer's callback if the timer is registered, started
// and not released.
void fire(HostTimer timer);
std::vector<HostTimer> timers();

// Rule checks made by the driver between calls; abort with `where` on a
// broken rule.
void expect_unlocked(const char* where);
void expect_everything_given_back(const char* where);
void expect_no_interfaces(const char* where);

// Every function row registered and not withdrawn, by name (copied at
// registration, as a broker does).
const std::map<std::string, intptr_t>& function_rows();

[[noreturn]] void broken(const char* rule, const char* detail);

} // namespace fuzz_host

#endif // Z3D_FUZZ_HOST_H
