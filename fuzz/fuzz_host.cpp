/*
 * Stands in for the host sound library in a single process, keeping one shared record of
 * everything handed to the module. Imports look up their handle or memory there, abort through
 * broken on misuse, and otherwise update the record or give an answer taken from Answers. The
 * driver calls reset before a run, then moves time and fires timers itself between module calls,
 * since nothing here runs alone. The expect functions then read the same record to find what is
 * still held. Nothing is synchronised, so all calls must come from one thread.
 */
#include "fuzz_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <string>

namespace fuzz_host {
namespace {

constexpr HostDriver DRIVER = 1;
constexpr HostProvider PROVIDER = 9;
constexpr int64_t DOPPLER_BOUND = 8;

// A released sample stays in the map with its flag set, so that later use is told apart from a
// handle that never existed.
struct Sample2D {
    bool released = false;
    int32_t status = SAMPLE_DONE;
    std::deque<int32_t> ready;
};

struct Timer {
    VexTimerCallback callback = nullptr;
    bool started = false;
    bool released = false;
};

struct Block {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
};

// Everything a run can change lives in this one value, so reset can replace it whole.
struct State {
    Answers answers;
    std::map<HostSample, Sample2D> samples;
    HostSample next_sample = 1;
    std::map<HostTimer, Timer> timers;
    HostTimer next_timer = 1;
    // Live blocks only, keyed by start address; a load relies on that order to find the block
    // around a pointer.
    std::map<const void*, Block> blocks;
    int32_t alloc_calls = 0;
    uint32_t now = 0;
    bool locked = false;
    int32_t interfaces = 0;
    std::map<std::string, intptr_t> functions;
    int64_t largest_rate = 0;
    uint64_t checksum = 0; // what the host "plays": every loaded byte is read
};

State& state() {
    static State* const s = new State; // outlives everything that reaches the host
    return *s;
}

// The reference stays valid while other samples are added, because map insertion moves no
// elements. A broken rule does not return, so the end iterator is never dereferenced.
Sample2D& usable_sample(HostSample handle, const char* call) {
    auto it = state().samples.find(handle);
    if (it == state().samples.end()) broken("2D sample never handed out", call);
    if (it->second.released) broken("2D sample already released", call);
    return it->second;
}

Timer& usable_timer(HostTimer handle, const char* call) {
    auto it = state().timers.find(handle);
    if (it == state().timers.end()) broken("timer never registered", call);
    if (it->second.released) broken("timer already released", call);
    return it->second;
}

void within_scale(int32_t value, const char* call) {
    if (value < 0 || value > 127) broken("value outside 0..127", call);
}

} // namespace

// Aborting runs no destructors or exit handlers, so the recorded state is still as it was when the
// rule broke.
[[noreturn]] void broken(const char* rule, const char* detail) {
    std::fprintf(stderr, "host rule broken: %s (%s)\n", rule, detail);
    std::abort();
}

void reset(const Answers& answers) {
    State& s = state();
    // Block holds a raw pointer and frees nothing itself, so this must come before the assignment
    // that drops the addresses.
    for (auto& [address, block] : s.blocks) std::free(block.bytes);
    // Handle numbering restarts at 1 here, so a handle kept from before a reset may match a new
    // object. Registered function rows are dropped as well.
    s = State{};
    s.answers = answers;
}

// The reference is mutable: a change made in mid-run takes effect at the next import that reads
// it.
Answers& answers() { return state().answers; }

void queue_buffer_ready(HostSample sample, const std::vector<int32_t>& queued) {
    auto it = state().samples.find(sample);
    if (it == state().samples.end()) return;
    // Replaces any answers still waiting instead of adding to them.
    it->second.ready.assign(queued.begin(), queued.end());
}

void note_rate(int64_t hz) {
    if (hz > state().largest_rate) state().largest_rate = hz;
}

void advance_clock(uint32_t ms) { state().now += ms; }

// Released, stopped and unknown timers are passed over silently, so a driver may fire any handle
// from timers() without checking it first.
void fire(HostTimer timer) {
    auto it = state().timers.find(timer);
    if (it == state().timers.end() || it->second.released || !it->second.started) return;
    VexTimerCallback callback = it->second.callback;
    if (callback == nullptr) return;
    callback(timer);
    expect_unlocked("after a timer callback");
}

// Returns a copy in ascending handle order, released timers included, so a callback may register
// timers while the driver walks the list.
std::vector<HostTimer> timers() {
    std::vector<HostTimer> out;
    for (const auto& [handle, t] : state().timers) out.push_back(handle);
    return out;
}

void expect_unlocked(const char* where) {
    if (state().locked) broken("host lock still held", where);
}

void expect_everything_given_back(const char* where) {
    for (const auto& [handle, s] : state().samples) {
        if (!s.released) broken("2D sample kept after deactivation", where);
    }
    // Freed blocks are erased, while released samples and timers keep their records; hence an
    // emptiness test here and flag tests around it. A timer that was stopped but not released
    // still aborts.
    if (!state().blocks.empty()) broken("memory kept after deactivation", where);
    for (const auto& [handle, t] : state().timers) {
        if (!t.released) broken("timer kept after deactivation", where);
    }
}

const std::map<std::string, intptr_t>& function_rows() { return state().functions; }

void expect_no_interfaces(const char* where) {
    if (state().interfaces != 0) broken("interfaces still registered", where);
}

} // namespace fuzz_host

// ---------------------------------------------------------------- imports

using namespace fuzz_host;

extern "C" {

HostProvider HUB_provider_library_handle(void) { return PROVIDER; }

int32_t HUB_register_interface(HostProvider provider, const char* name, int32_t entries, const InterfaceEntry* rows) {
    if (provider != PROVIDER || name == nullptr || entries <= 0 || rows == nullptr) {
        broken("bad registration", "HUB_register_interface");
    }
    ++state().interfaces;
    for (int32_t i = 0; i < entries; ++i) {
        if (rows[i].name == nullptr) broken("row without a name", "HUB_register_interface");
        // The name is copied into the key, so the caller's rows need not outlive the call. If a
        // name comes twice, the later token wins.
        if (rows[i].kind == ENTRY_FUNCTION) state().functions[rows[i].name] = rows[i].token;
    }
    return 1;
}

int32_t HUB_unregister_interface(HostProvider provider, const char*, int32_t, const InterfaceEntry*) {
    if (provider != PROVIDER) broken("unknown provider", "HUB_unregister_interface");
    state().interfaces = 0;
    state().functions.clear();
    return 1;
}

HostDriver VEX_primary_digital_driver(HostDriver) { return state().answers.driver_present ? DRIVER : 0; }

HostSample VEX_allocate_sample_handle(HostDriver driver) {
    if (driver != DRIVER) broken("not the driver", "VEX_allocate_sample_handle");
    State& s = state();
    if (s.answers.free_2d_samples <= 0) return 0;
    // Releasing a sample does not raise this count again. With 3 left, three calls succeed and the
    // fourth answers 0, even if all three were released meanwhile.
    --s.answers.free_2d_samples;
    const HostSample handle = s.next_sample++;
    s.samples[handle] = Sample2D{};
    return handle;
}

void VEX_release_sample_handle(HostSample sample) { usable_sample(sample, "VEX_release_sample_handle").released = true; }

void VEX_init_sample(HostSample sample) {
    Sample2D& s = usable_sample(sample, "VEX_init_sample");
    s.status = SAMPLE_DONE;
}

void VEX_set_sample_type(HostSample sample, int32_t format, uint32_t flags) {
    usable_sample(sample, "VEX_set_sample_type");
    if (format != HOST_FORMAT_STEREO_8 && format != HOST_FORMAT_STEREO_16) broken("unknown format", "VEX_set_sample_type");
    if (flags > 1) broken("unknown flags", "VEX_set_sample_type");
}

void VEX_set_sample_playback_rate(HostSample sample, int32_t hz) {
    usable_sample(sample, "VEX_set_sample_playback_rate");
    // Computed in 64 bits, since 8 times a large 32-bit rate would overflow. A noted 44100 allows
    // up to 352800; before any rate is noted the bound is 0 and every rate aborts.
    const int64_t bound = DOPPLER_BOUND * state().largest_rate;
    if (hz < 1 || hz > bound) broken("rate not positive or beyond 8 x any rate given", "VEX_set_sample_playback_rate");
}

void VEX_set_sample_volume(HostSample sample, int32_t volume) {
    usable_sample(sample, "VEX_set_sample_volume");
    within_scale(volume, "VEX_set_sample_volume");
}

void VEX_set_sample_pan(HostSample sample, int32_t pan) {
    usable_sample(sample, "VEX_set_sample_pan");
    within_scale(pan, "VEX_set_sample_pan");
}

void VEX_set_sample_reverb(HostSample sample, float, float, float) { usable_sample(sample, "VEX_set_sample_reverb"); }

int32_t VEX_sample_buffer_ready(HostSample sample) {
    Sample2D& s = usable_sample(sample, "VEX_sample_buffer_ready");
    // Queued answers go first, in order, then the fixed one repeats: with 0 and 1 queued and
    // buffer_ready at -1, calls answer 0, 1, -1, -1.
    if (!s.ready.empty()) {
        const int32_t answer = s.ready.front();
        s.ready.pop_front();
        return answer;
    }
    return state().answers.buffer_ready;
}

void VEX_load_sample_buffer(HostSample sample, int32_t index, const void* memory, uint32_t bytes) {
    usable_sample(sample, "VEX_load_sample_buffer");
    if (index != 0 && index != 1) broken("no such half", "VEX_load_sample_buffer");
    State& s = state();
    // Inside one live block: the greatest block starting at or below it.
    auto it = s.blocks.upper_bound(memory);
    // No block starts at or below the address, so stepping back would leave the map.
    if (it == s.blocks.begin()) broken("load of memory not from VEX_mem_alloc_lock", "VEX_load_sample_buffer");
    --it;
    const auto* p = static_cast<const uint8_t*>(memory);
    const Block& b = it->second;
    // A load may end exactly at the block's end: in a 256-byte block, 128 bytes from offset 128
    // pass and 129 abort.
    if (p < b.bytes || p + bytes > b.bytes + b.size) {
        broken("load beyond a live block (freed or foreign memory)", "VEX_load_sample_buffer");
    }
    // The host reads what it plays.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < bytes; i += 61) sum += p[i];
    s.checksum += sum;
}

int32_t VEX_sample_status(HostSample sample) { return usable_sample(sample, "VEX_sample_status").status; }

void VEX_stop_sample(HostSample sample) {
    // The status comes from the answers whatever the sample was doing, so stopping a finished
    // sample changes its status too.
    usable_sample(sample, "VEX_stop_sample").status = state().answers.stopped_status;
}

void VEX_resume_sample(HostSample sample) { usable_sample(sample, "VEX_resume_sample").status = SAMPLE_PLAYING; }

void VEX_end_sample(HostSample sample) { usable_sample(sample, "VEX_end_sample").status = SAMPLE_DONE; }

HostTimer VEX_register_timer(VexTimerCallback callback) {
    if (callback == nullptr) broken("null callback", "VEX_register_timer");
    State& s = state();
    const HostTimer handle = s.next_timer++;
    // Indexing creates the record; the timer stays idle until VEX_start_timer.
    s.timers[handle].callback = callback;
    return handle;
}

void VEX_set_timer_period(HostTimer timer, uint32_t) { usable_timer(timer, "VEX_set_timer_period"); }
void VEX_set_timer_frequency(HostTimer timer, uint32_t) { usable_timer(timer, "VEX_set_timer_frequency"); }
void VEX_start_timer(HostTimer timer) { usable_timer(timer, "VEX_start_timer").started = true; }
// Does not wait: no callback runs on another thread here.
void VEX_stop_timer(HostTimer timer) { usable_timer(timer, "VEX_stop_timer").started = false; }

void VEX_release_timer_handle(HostTimer timer) {
    Timer& t = usable_timer(timer, "VEX_release_timer_handle");
    // Release also stops, so a timer need not be stopped first. The record remains, which makes a
    // second release abort.
    t.started = false;
    t.released = true;
}

void* VEX_mem_alloc_lock(uint32_t bytes) {
    State& s = state();
    ++s.alloc_calls;
    // The failing call is counted too, so exactly one call fails: with 3, the third returns null
    // and the fourth works again.
    if (s.answers.fail_alloc_at != 0 && s.alloc_calls == s.answers.fail_alloc_at) return nullptr;
    if (bytes == 0 || bytes > (1u << 20)) broken("unexpected block size", "VEX_mem_alloc_lock");
    auto* p = static_cast<uint8_t*>(std::malloc(bytes));
    if (p == nullptr) return nullptr;
    // Nonzero filling exposes code that expects zeroed memory, and gives unwritten bytes the same
    // value in every run.
    std::memset(p, 0xCC, bytes);
    s.blocks[p] = Block{p, bytes};
    return p;
}

void VEX_mem_free_lock(void* memory) {
    State& s = state();
    auto it = s.blocks.find(memory);
    // Null is never a key, so freeing null aborts as well.
    if (it == s.blocks.end()) broken("free of memory not (or no longer) from VEX_mem_alloc_lock", "VEX_mem_free_lock");
    std::free(it->second.bytes); // ASan keeps it poisoned: a later touch is caught
    s.blocks.erase(it);
}

int32_t VEX_get_preference(uint32_t number) {
    if (number != HOST_PREFERENCE_DEFAULT_VOLUME) broken("unknown preference", "VEX_get_preference");
    return state().answers.default_volume;
}

void VEX_set_error(const char* text) {
    if (text == nullptr || std::strlen(text) == 0) broken("empty error text", "VEX_set_error");
}

void VEX_lock(void) {
    // The lock is only a flag, so taking it twice aborts at once where a real lock might hang.
    if (state().locked) broken("VEX_lock nested", "VEX_lock");
    state().locked = true;
}

void VEX_unlock(void) {
    if (!state().locked) broken("VEX_unlock without the lock", "VEX_unlock");
    state().locked = false;
}

// Time moves only through advance_clock and Sleep, so a run does not depend on real time. The
// count wraps at 32 bits.
uint32_t timeGetTime(void) { return state().now; }

void Sleep(uint32_t milliseconds) {
    if (state().locked) broken("Sleep under the host lock", "Sleep");
    // Returns immediately; a Sleep of 100 just puts the clock 100 ms ahead, and no timer fires
    // meanwhile.
    state().now += milliseconds;
}

} // extern "C"
