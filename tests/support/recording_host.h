// The recording host: every import of the module, implemented in process for
// tests. It logs each call with its arguments, answers from a script, runs a
// virtual clock, and fails the running test on misuse (nested or missing
// locks, calls on 2D samples that were released or never handed out, frees
// of unknown memory, loads of freed memory).
//
// Typical use:
//   rec::reset();                         // fresh host, default script
//   rec::script().free_2d_samples = 7;    // then change the script
//   ... call the module ...
//   EXPECT_EQ(rec::calls(), (std::vector<std::string>{"VEX_lock()", ...}));
//
// Every logged call is formatted as  name(arg, arg, ...)  with integers in
// decimal, pointers as "p" followed by a stable small number per address
// (p0 = null), strings in double quotes and floats in their shortest exact
// round-trip form (std::to_chars), so that "floats exactly" holds and tests
// can compare whole call sequences as strings.
#ifndef Z3D_RECORDING_HOST_H
#define Z3D_RECORDING_HOST_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/host_api.h"

namespace rec {

struct Script {
    bool driver_present = true;   // VEX_primary_digital_driver answers 1, else 0
    int32_t free_2d_samples = 256; // how many 2D samples can still be handed out
    int32_t fail_alloc_at = 0;    // VEX_mem_alloc_lock returns null at this call (1-based); 0: never
    int32_t default_volume = 127; // VEX_get_preference(2)
    bool guard_pages = false;     // VEX_mem_alloc_lock memory has guard pages on both sides
    // VEX_sample_status answers after each kind of call (per 2D sample state).
    int32_t status_after_init = SAMPLE_DONE;
    int32_t status_after_stop = SAMPLE_STOPPED;
    int32_t status_after_resume = SAMPLE_PLAYING;
    int32_t status_after_end = SAMPLE_DONE;
    int32_t buffer_ready_default = -1; // VEX_sample_buffer_ready when no answers are queued
    bool log_lock_calls = true;   // log VEX_lock()/VEX_unlock() too
    bool log_enabled = true;      // false: count calls but keep no text (benchmarks)
};

// Starts a fresh host: forgets every call, sample, timer, block and error
// and installs the script. Call at the start of every test.
void reset(const Script& script = Script{});
Script& script();

// ---- the call log. All of the host is thread-safe, but references that
// calls(), sample2d(), timer() and interfaces() return are meant to be read
// once no other thread is calling the host.
const std::vector<std::string>& calls();
std::vector<std::string> calls_named(const std::string& name); // only calls with that name
std::vector<std::string> calls_since(size_t mark);               // calls()[mark..]
size_t mark();                                                    // calls().size()
void clear_calls();
size_t call_count(const std::string& name); // counted even when logging is off
// The text the log uses for an address ("p0" for null). Blocks from
// VEX_mem_alloc_lock are numbered when they are handed out (p1, p2, ... in
// allocation order); any other address when it is first logged or asked for.
std::string ptr(const void* address);
// A float as the log writes it (shortest exact round-trip form).
std::string float_text(float value);

// ---- 2D samples (handles are 1, 2, 3, ... in allocation order)
struct Sample2D {
    bool handed_out = false;
    bool released = false;
    int32_t status = SAMPLE_DONE;
    int32_t format = 0;
    uint32_t flags = 0;
    int32_t rate = 0;
    int32_t volume = -1;
    int32_t pan = -1;
    float reverb[3] = {0, 0, 0};
    std::vector<int32_t> loaded_halves;                // index of every load, in order
    std::vector<std::vector<uint8_t>> loaded_bytes;    // a copy of every loaded buffer
};
const Sample2D& sample2d(HostSample handle);
int32_t samples_held();  // handed out and not released
// Queue answers of VEX_sample_buffer_ready for one 2D sample; after the
// queue runs dry it answers `then`.
void set_buffer_ready(HostSample handle, std::vector<int32_t> answers, int32_t then);
void set_sample_status(HostSample handle, int32_t status);

// ---- memory from VEX_mem_alloc_lock
int32_t blocks_held();   // allocated and not freed

// Memory for PCM test data or buffers with an unreadable page right after
// the end (and, for Guard::before, right before the start): any access out
// of bounds crashes the test.
enum class Guard { after, before };
struct GuardedBlock {
    GuardedBlock(size_t bytes, Guard guard = Guard::after);
    ~GuardedBlock();
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;
    uint8_t* data() const { return bytes_; }
    size_t size() const { return size_; }
private:
    uint8_t* bytes_ = nullptr;
    void* mapping_ = nullptr;
    size_t mapping_size_ = 0;
    size_t size_ = 0;
};

// ---- clock and sleep
void set_time(uint32_t ms);
void advance_time(uint32_t ms);
uint32_t time_now();
int32_t sleep_count();
uint32_t slept_ms();       // total of all Sleep arguments
void on_sleep(std::function<void(uint32_t)> hook); // called inside Sleep (e.g. to change answers)

// ---- timers (handles are 1, 2, ... in registration order)
struct Timer {
    VexTimerCallback callback = nullptr;
    uint32_t period_us = 0;
    uint32_t frequency_hz = 0;
    bool started = false;
    bool released = false;
};
std::vector<HostTimer> timers();
const Timer& timer(HostTimer handle);
void fire(HostTimer handle, uint32_t user = 0); // calls the callback; fails if released
// Called at the start of VEX_stop_timer, outside the host's own locks: a
// hook that waits for a callback in progress makes this a host whose
// VEX_stop_timer waits, as the software host's does.
void on_stop_timer(std::function<void(HostTimer)> hook);

// ---- errors, lock, preferences, broker
std::vector<std::string> errors(); // every VEX_set_error text, in order
std::string last_error();
bool lock_held();                  // by any thread
// ADD_FAILURE when the calling thread still holds the host lock, e.g. right
// after a module entry returned.
void expect_unlocked(const char* where);

struct Interface {
    HostProvider provider = 0;
    std::string name;
    std::vector<InterfaceEntry> rows; // copied at registration
};
const std::vector<Interface>& interfaces(); // registered and not withdrawn
int32_t unregister_calls();
void set_provider_handle(HostProvider handle); // what HUB_provider_library_handle answers (default 77)

// ---- holding a thread inside a host call
// The next call of the import `call` (e.g. "VEX_load_sample_buffer") made on
// `thread` blocks at its start, before it takes effect, until release_hold().
// One hold at a time.
void hold_at(const std::string& call, std::thread::id thread);
// Waits until the armed hold has caught its call; false after `timeout`.
bool wait_until_held(std::chrono::milliseconds timeout);
void release_hold();

// ---- the end of the process
// From here on every import writes its name to stderr and ends the process
// with HOST_TORN_DOWN_EXIT: the host is gone. For a program that exits
// without unloading the module (call it from a static destructor).
constexpr int HOST_TORN_DOWN_EXIT = 70;
void tear_down_host();

} // namespace rec

#endif // Z3D_RECORDING_HOST_H
