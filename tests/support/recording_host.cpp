// The recording host. All state lives behind one mutex; the host's global
// lock is a separate real std::mutex so that ThreadSanitizer sees the order
// it imposes between the module's threads.
#include "recording_host.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace rec {
namespace {

// Nonzero, because VEX_primary_digital_driver answers 0 when the script has no driver.
constexpr HostDriver DRIVER_HANDLE = 1;
constexpr HostProvider DEFAULT_PROVIDER = 77;
// Freed blocks stay mapped (and poisoned) so that a later load of them is
// recognised instead of reading reused memory; beyond this much they are
// given back, oldest first.
constexpr size_t QUARANTINE_LIMIT = 64u << 20;

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Adding page - 1 before the integer division rounds up: with 4096-byte pages, 1 gives 4096, 4096
// stays 4096 and 4097 gives 8192. Zero stays zero, which is why map_guarded asks for at least one
// byte.
size_t round_up_to_pages(size_t bytes) {
    const size_t page = page_size();
    return (bytes + page - 1) / page * page;
}

// A mapping with a PROT_NONE page on each side; the usable bytes abut the
// guard on the chosen side.
struct Mapping {
    void* base = nullptr;
    size_t size = 0;
    uint8_t* bytes = nullptr;
};

// Reserves the whole range without access and then opens the pages in the middle, so the first and
// last page remain as guards. Failure aborts the process, so callers need not check the result.
Mapping map_guarded(size_t bytes, Guard guard) {
    const size_t page = page_size();
    const size_t body = round_up_to_pages(bytes == 0 ? 1 : bytes);
    Mapping m;
    m.size = body + 2 * page;
    m.base = mmap(nullptr, m.size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m.base == MAP_FAILED) {
        std::abort();
    }
    uint8_t* first = static_cast<uint8_t*>(m.base) + page;
    if (mprotect(first, body, PROT_READ | PROT_WRITE) != 0) {
        std::abort();
    }
    // With Guard::after the end of the block meets the upper guard page. For 100 bytes and
    // 4096-byte pages it starts 3996 bytes into the body, and touching byte 100 faults. The start
    // is then as aligned as the size allows. For zero bytes the pointer is the guard page itself.
    m.bytes = guard == Guard::after ? first + body - bytes : first;
    return m;
}

// Memory handed to the module. A null mapping base marks a block from malloc, and release_block
// picks munmap or free by it. Copies share the same memory and nothing is freed on destruction, so
// a block must sit in either live_blocks or freed_blocks, not both.
struct Block {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    Mapping mapping; // set for guarded blocks
};

void release_block(const Block& block) {
    if (block.mapping.base != nullptr) {
        munmap(block.mapping.base, block.mapping.size);
    } else {
        std::free(block.bytes);
    }
}

// Answers of VEX_sample_buffer_ready come from ready_answers first, one per call, then from
// ready_then if it is set, and last from the script's buffer_ready_default.
struct SampleState {
    Sample2D sample;
    std::deque<int32_t> ready_answers;
    std::optional<int32_t> ready_then;
};

// What reset() puts back by assigning a fresh State. The lock owner and the hold state are kept
// outside it, since they have mutexes of their own.
struct State {
    Script script;
    std::vector<std::string> log;
    std::unordered_map<std::string, size_t> counts;
    // Turns addresses into small numbers in order of first appearance, so that expected log lines
    // do not depend on where memory happens to lie.
    std::unordered_map<const void*, int> pointer_ids;
    int next_pointer_id = 1;

    std::map<HostSample, SampleState> samples;
    HostSample next_sample = 1;

    // Keyed by the address the module received, which for a guarded block is not the base of its
    // mapping.
    std::map<const void*, Block> live_blocks;
    std::deque<Block> freed_blocks;
    size_t freed_bytes = 0;
    int32_t alloc_calls = 0;

    uint32_t now = 0;
    int32_t sleeps = 0;
    uint32_t slept = 0;
    std::function<void(uint32_t)> sleep_hook;
    std::function<void(HostTimer)> stop_timer_hook;

    std::map<HostTimer, Timer> timer_table;
    HostTimer next_timer = 1;

    std::vector<std::string> error_texts;
    std::vector<Interface> registered;
    int32_t unregisters = 0;
    HostProvider provider = DEFAULT_PROVIDER;
};

std::mutex state_mutex;
// Never destroyed: it outlives every static destructor that might still
// reach the host, and the blocks it holds stay reachable for leak checkers.
State& state() {
    static State* const s = new State;
    return *s;
}

// The host's global lock and the thread that holds it.
std::mutex host_mutex;
// Guards lock_owner alone and is held briefly, so a thread can ask who owns the host lock without
// waiting for host_mutex.
std::mutex owner_mutex;
std::optional<std::thread::id> lock_owner;

// The answer cannot go stale for the caller: a thread's own id is stored by its own VEX_lock and
// cleared by its own VEX_unlock or reset().
bool held_by_me() {
    std::lock_guard<std::mutex> g(owner_mutex);
    return lock_owner && *lock_owner == std::this_thread::get_id();
}

// ---- log formatting (state_mutex held)

std::string pointer_text(State& s, const void* p) {
    // Null takes no number from the sequence, which starts at 1, so p0 is not mistaken for a real
    // address.
    if (p == nullptr) {
        return "p0";
    }
    // An address seen before keeps its number: two new addresses become p1 and p2, and the first
    // one seen again is still p1.
    auto [it, inserted] = s.pointer_ids.try_emplace(p, s.next_pointer_id);
    if (inserted) {
        ++s.next_pointer_id;
    }
    std::string text = "p";
    text += std::to_string(it->second);
    return text;
}

// Without a precision, to_chars writes the shortest text that reads back as the same float,
// whatever the locale: 0.5f gives 0.5. It adds no terminator, so the length comes from result.ptr.
std::string format_float(float value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// One logged argument; kind says which of the fields holds the value. Text and pointers are
// borrowed, which is enough because record() formats them before it returns.
struct Arg {
    enum Kind { integer, unsigned_integer, pointer, text, real } kind;
    int64_t i = 0;
    uint64_t u = 0;
    const void* p = nullptr;
    const char* t = nullptr;
    float f = 0;
};
Arg I(int64_t v) { Arg a{Arg::integer}; a.i = v; return a; }
Arg U(uint64_t v) { Arg a{Arg::unsigned_integer}; a.u = v; return a; }
Arg P(const void* v) { Arg a{Arg::pointer}; a.p = v; return a; }
Arg T(const char* v) { Arg a{Arg::text}; a.t = v; return a; }
Arg F(float v) { Arg a{Arg::real}; a.f = v; return a; }

// Counts the call and, with the log on, adds a line such as Sleep(5) or VEX_set_error("text"). The
// count goes up before the log switch is tested, so call_count() works with the log off. Pointers
// get no number here while it is off.
void record(State& s, const char* name, std::initializer_list<Arg> args) {
    ++s.counts[name];
    if (!s.script.log_enabled) {
        return;
    }
    std::string line = name;
    line += '(';
    bool first = true;
    for (const Arg& a : args) {
        if (!first) {
            line += ", ";
        }
        first = false;
        switch (a.kind) {
        case Arg::integer: line += std::to_string(a.i); break;
        case Arg::unsigned_integer: line += std::to_string(a.u); break;
        case Arg::pointer: line += pointer_text(s, a.p); break;
        case Arg::text:
            // A null text is logged as p0 without quotes, which keeps it apart from an empty
            // string, logged as two quotes.
            if (a.t == nullptr) {
                line += "p0";
            } else {
                line += '"';
                line += a.t;
                line += '"';
            }
            break;
        case Arg::real: line += format_float(a.f); break;
        }
    }
    line += ')';
    s.log.push_back(std::move(line));
}

// ---- checks (state_mutex held)

SampleState* usable_sample(State& s, HostSample handle, const char* call) {
    // Released samples stay in the map, so a handle used too late is told apart from one that was
    // never given out. Both are reported as nonfatal failures; the caller gets null and has to
    // skip its effect.
    auto it = s.samples.find(handle);
    if (it == s.samples.end()) {
        ADD_FAILURE() << call << "(" << handle << "): 2D sample never handed out";
        return nullptr;
    }
    if (it->second.sample.released) {
        ADD_FAILURE() << call << "(" << handle << "): 2D sample already released";
        return nullptr;
    }
    return &it->second;
}

Timer* usable_timer(State& s, HostTimer handle, const char* call) {
    // Works like usable_sample: released timers keep their entry so that late use can be named as
    // such.
    auto it = s.timer_table.find(handle);
    if (it == s.timer_table.end()) {
        ADD_FAILURE() << call << "(" << handle << "): timer never registered";
        return nullptr;
    }
    if (it->second.released) {
        ADD_FAILURE() << call << "(" << handle << "): timer already released";
        return nullptr;
    }
    return &it->second;
}

// Whether [p, p + bytes) touches a block that has been freed.
bool touches_freed(const State& s, const void* p, size_t bytes) {
    // Two half-open ranges overlap when each starts before the other ends. For a freed block of
    // 100 bytes at 1000, address 1099 touches it and 1100 does not. Empty ranges count as one
    // byte, so zero-sized blocks are found too.
    const auto* lo = static_cast<const uint8_t*>(p);
    const uint8_t* hi = lo + (bytes == 0 ? 1 : bytes);
    for (const Block& b : s.freed_blocks) {
        if (lo < b.bytes + (b.size == 0 ? 1 : b.size) && b.bytes < hi) {
            return true;
        }
    }
    return false;
}

// The blocks have to be released by hand before the assignment, because dropping a Block does not
// free its memory. The new State also drops the hooks and restarts sample, timer and pointer
// numbers at 1.
void forget_everything(State& s) {
    for (auto& [address, block] : s.live_blocks) {
        release_block(block);
    }
    for (const Block& block : s.freed_blocks) {
        release_block(block);
    }
    s = State{};
}

// Takes over a block that the caller has already removed from live_blocks. A guarded block loses
// all access, so a later touch faults; a malloc block is filled with 0xDD, so stale reads stand
// out.
void poison_and_quarantine(State& s, Block block) {
    if (block.mapping.base != nullptr) {
        mprotect(block.mapping.base, block.mapping.size, PROT_NONE);
    } else if (block.size != 0) {
        std::memset(block.bytes, 0xDD, block.size);
    }
    s.freed_bytes += block.size;
    s.freed_blocks.push_back(block);
    // Sizes are the requested bytes, without guard pages or rounding. Freeing 40 MiB and then 30
    // MiB makes 70, above the limit of 64, so the older block goes and 30 remain. The newest block
    // is kept even if it exceeds the limit by itself.
    while (s.freed_bytes > QUARANTINE_LIMIT && s.freed_blocks.size() > 1) {
        s.freed_bytes -= s.freed_blocks.front().size;
        release_block(s.freed_blocks.front());
        s.freed_blocks.pop_front();
    }
}

} // namespace

// ---------------------------------------------------------------- test API

void reset(const Script& script) {
    // A test that ended inside the host lock would otherwise block the next VEX_lock. This works
    // just for the thread that took the lock, since a std::mutex has to be unlocked by its owner.
    if (held_by_me()) {
        {
            std::lock_guard<std::mutex> g(owner_mutex);
            lock_owner.reset();
        }
        host_mutex.unlock();
    }
    std::lock_guard<std::mutex> g(state_mutex);
    forget_everything(state());
    // The host works on its own copy: VEX_allocate_sample_handle counts free_2d_samples down there
    // and the caller's Script stays as it was.
    state().script = script;
}

Script& script() {
    // The mutex covers the lookup, not the use of the returned reference, so change the script
    // while no other thread is calling the host.
    std::lock_guard<std::mutex> g(state_mutex);
    return state().script;
}

// Refers to the live log, which later imports extend and clear_calls() empties. Copy it, or use
// mark() and calls_since(), to keep a state for comparison.
const std::vector<std::string>& calls() {
    std::lock_guard<std::mutex> g(state_mutex);
    return state().log;
}

std::vector<std::string> calls_named(const std::string& name) {
    std::lock_guard<std::mutex> g(state_mutex);
    std::vector<std::string> out;
    for (const std::string& line : state().log) {
        // Requiring the parenthesis right after the name keeps longer names out: asking for
        // VEX_set_sample does not bring in VEX_set_sample_pan(...).
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == '(') {
            out.push_back(line);
        }
    }
    return out;
}

std::vector<std::string> calls_since(size_t mark) {
    std::lock_guard<std::mutex> g(state_mutex);
    const auto& log = state().log;
    // Covers a mark with nothing logged after it, and also one taken before clear_calls() that now
    // lies beyond the end of the log.
    if (mark >= log.size()) {
        return {};
    }
    return std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(mark), log.end());
}

size_t mark() {
    std::lock_guard<std::mutex> g(state_mutex);
    return state().log.size();
}

// Pointer numbers survive, so p1 means the same address before and after the log is cleared.
void clear_calls() {
    std::lock_guard<std::mutex> g(state_mutex);
    state().log.clear();
    state().counts.clear();
}

// Reads the counters and not the log, so it also sees calls made while logging was off and lock
// calls that the script keeps out of the log.
size_t call_count(const std::string& name) {
    std::lock_guard<std::mutex> g(state_mutex);
    auto it = state().counts.find(name);
    return it == state().counts.end() ? 0 : it->second;
}

// Gives the text the log uses for this address. An address not seen before takes the next number
// here, so asking early shifts the numbers of addresses that are logged later.
std::string ptr(const void* address) {
    std::lock_guard<std::mutex> g(state_mutex);
    return pointer_text(state(), address);
}

std::string float_text(float value) { return format_float(value); }

const Sample2D& sample2d(HostSample handle) {
    // An unknown handle yields a default sample without a test failure. For a known one the
    // reference stays valid after release, because entries remain in the map until reset().
    static const Sample2D none;
    std::lock_guard<std::mutex> g(state_mutex);
    auto it = state().samples.find(handle);
    return it == state().samples.end() ? none : it->second.sample;
}

int32_t samples_held() {
    std::lock_guard<std::mutex> g(state_mutex);
    int32_t n = 0;
    for (const auto& [handle, s] : state().samples) {
        // Released samples are still in the map, so its size would count too many.
        n += s.sample.handed_out && !s.sample.released ? 1 : 0;
    }
    return n;
}

void set_buffer_ready(HostSample handle, std::vector<int32_t> answers, int32_t then) {
    std::lock_guard<std::mutex> g(state_mutex);
    auto it = state().samples.find(handle);
    if (it == state().samples.end()) {
        ADD_FAILURE() << "set_buffer_ready: 2D sample " << handle << " was never handed out";
        return;
    }
    // Replaces answers left over from an earlier call. With answers {-1, 0} and then = 1, the
    // module is told -1, 0, 1, 1 and so on.
    it->second.ready_answers.assign(answers.begin(), answers.end());
    it->second.ready_then = then;
}

void set_sample_status(HostSample handle, int32_t status) {
    std::lock_guard<std::mutex> g(state_mutex);
    auto it = state().samples.find(handle);
    if (it == state().samples.end()) {
        ADD_FAILURE() << "set_sample_status: 2D sample " << handle << " was never handed out";
        return;
    }
    // Holds until an init, stop, resume or end call overwrites it with the status from the script.
    it->second.sample.status = status;
}

int32_t blocks_held() {
    std::lock_guard<std::mutex> g(state_mutex);
    return static_cast<int32_t>(state().live_blocks.size());
}

// For buffers the test owns itself: they are not in live_blocks, so blocks_held() does not count
// them and reset() leaves them mapped.
GuardedBlock::GuardedBlock(size_t bytes, Guard guard) : size_(bytes) {
    const Mapping m = map_guarded(bytes, guard);
    mapping_ = m.base;
    mapping_size_ = m.size;
    bytes_ = m.bytes;
}

GuardedBlock::~GuardedBlock() {
    if (mapping_ != nullptr) {
        munmap(mapping_, mapping_size_);
    }
}

void set_time(uint32_t ms) {
    std::lock_guard<std::mutex> g(state_mutex);
    state().now = ms;
}

void advance_time(uint32_t ms) {
    std::lock_guard<std::mutex> g(state_mutex);
    // Unsigned arithmetic wraps as a 32-bit millisecond clock does: from 4294967295, advancing by
    // 2 gives 1.
    state().now += ms;
}

uint32_t time_now() {
    std::lock_guard<std::mutex> g(state_mutex);
    return state().now;
}

int32_t sleep_count() {
    std::lock_guard<std::mutex> g(state_mutex);
    return state().sleeps;
}

uint32_t slept_ms() {
    std::lock_guard<std::mutex> g(state_mutex);
    return state().slept;
}

// Replaces the previous hook; an empty function turns it off. The hook runs without state_mutex,
// so it may use this API, for instance to advance the time.
void on_sleep(std::function<void(uint32_t)> hook) {
    std::lock_guard<std::mutex> g(state_mutex);
    state().sleep_hook = std::move(hook);
}

void on_stop_timer(std::function<void(HostTimer)> hook) {
    std::lock_guard<std::mutex> g(state_mutex);
    state().stop_timer_hook = std::move(hook);
}

// Handles come in the order of registration, because they count upwards and the map is sorted.
// Released timers are included.
std::vector<HostTimer> timers() {
    std::lock_guard<std::mutex> g(state_mutex);
    std::vector<HostTimer> out;
    for (const auto& [handle, t] : state().timer_table) {
        out.push_back(handle);
    }
    return out;
}

const Timer& timer(HostTimer handle) {
    static const Timer none;
    std::lock_guard<std::mutex> g(state_mutex);
    auto it = state().timer_table.find(handle);
    return it == state().timer_table.end() ? none : it->second;
}

// Runs one tick on the calling thread. Whether the timer was started is not checked, so a test can
// deliver a tick after VEX_stop_timer; a released timer is reported instead.
void fire(HostTimer handle, uint32_t user) {
    VexTimerCallback callback = nullptr;
    {
        std::lock_guard<std::mutex> g(state_mutex);
        Timer* t = usable_timer(state(), handle, "fire");
        if (t == nullptr) {
            return;
        }
        // Copied out so that the callback runs after state_mutex is dropped. The callback may call
        // imports, and they take that mutex, which is not recursive.
        callback = t->callback;
    }
    if (callback != nullptr) {
        callback(user);
    }
}

std::vector<std::string> errors() {
    std::lock_guard<std::mutex> g(state_mutex);
    return state().error_texts;
}

std::string last_error() {
    std::lock_guard<std::mutex> g(state_mutex);
    return state().error_texts.empty() ? std::string() : state().error_texts.back();
}

// True whichever thread holds the lock, while expect_unlocked() looks at the calling thread alone.
bool lock_held() {
    std::lock_guard<std::mutex> g(owner_mutex);
    return lock_owner.has_value();
}

void expect_unlocked(const char* where) {
    if (held_by_me()) {
        ADD_FAILURE() << "host lock still held: " << where;
    }
}

const std::vector<Interface>& interfaces() {
    std::lock_guard<std::mutex> g(state_mutex);
    return state().registered;
}

int32_t unregister_calls() {
    std::lock_guard<std::mutex> g(state_mutex);
    return state().unregisters;
}

// Lasts until reset(), which brings back DEFAULT_PROVIDER.
void set_provider_handle(HostProvider handle) {
    std::lock_guard<std::mutex> g(state_mutex);
    state().provider = handle;
}

} // namespace rec


// ---------------------------------------------------------------- holds

namespace rec {
namespace {

// A thread held at a host call, and the process's host torn down. Apart
// from state_mutex: a held thread must not keep the rest of the host from
// answering.
struct HoldState {
    std::mutex mutex;
    std::condition_variable changed;
    // There is one hold for the process, tied to a call name and a thread; a second hold_at()
    // overwrites the first.
    std::string call;
    std::thread::id thread;
    // hold_at() arms the hold, the matching import changes it from armed to held, and
    // release_hold() sets released to let the thread go on.
    bool armed = false;
    bool held = false;
    bool released = false;
};
HoldState& hold_state() {
    // Left allocated like the State above, so that threads running during static destruction still
    // find a valid mutex.
    static HoldState* const h = new HoldState;
    return *h;
}
// Mirrors HoldState::armed so that imports can skip the hold mutex when nothing is armed. It is
// written with that mutex held.
std::atomic<bool> hold_armed{false};
// Goes one way: reset() does not clear it, so tearing the host down is for a process that is about
// to end.
std::atomic<bool> host_torn_down{false};

// The imports call this first, before they take state_mutex or record anything. A held call is
// therefore missing from the log, and has had no effect, until it is released.
void enter_import(const char* name) {
    if (host_torn_down.load()) {
        // Not through gtest: its own state may be gone by now.
        std::fprintf(stderr, "host call after the host was torn down: %s\n", name);
        // Ends the process at once, without static destructors or exit handlers, so the exit
        // status reports the late call.
        std::_Exit(HOST_TORN_DOWN_EXIT);
    }
    if (!hold_armed.load()) return;
    HoldState& h = hold_state();
    std::unique_lock<std::mutex> lock(h.mutex);
    // The flag was read without the mutex and may be out of date, so armed is tested again here.
    // Other threads pass through the same import unhindered.
    if (!h.armed || h.call != name || h.thread != std::this_thread::get_id()) return;
    // Disarmed before waiting, so the hold catches one call and the thread's next call of the same
    // import goes through.
    h.armed = false;
    hold_armed.store(false);
    h.held = true;
    h.changed.notify_all();
    // Waiting gives up h.mutex, which wait_until_held() and release_hold() need. The predicate
    // guards against spurious wakeups.
    h.changed.wait(lock, [&] { return h.released; });
    h.held = false;
}

} // namespace

void hold_at(const std::string& call, std::thread::id thread) {
    HoldState& h = hold_state();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.call = call;
    h.thread = thread;
    h.armed = true;
    h.held = false;
    // Still true from an earlier release_hold(); left so, the new hold would let its thread
    // straight through.
    h.released = false;
    hold_armed.store(true);
}

// Returns at once if the thread is already held and false when the time runs out. Ask before
// releasing, since held turns false again once the thread moves on.
bool wait_until_held(std::chrono::milliseconds timeout) {
    HoldState& h = hold_state();
    std::unique_lock<std::mutex> lock(h.mutex);
    return h.changed.wait_for(lock, timeout, [&] { return h.held; });
}

// Disarms as well as releases, so a thread that has not reached its call yet will not stop there.
// HeldTimer's destructor may repeat this after an explicit release.
void release_hold() {
    HoldState& h = hold_state();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.armed = false;
    hold_armed.store(false);
    h.released = true;
    h.changed.notify_all();
}

void tear_down_host() { host_torn_down.store(true); }

} // namespace rec

// ---------------------------------------------------------------- imports

using namespace rec;

extern "C" {

HostProvider HUB_provider_library_handle(void) {
    enter_import("HUB_provider_library_handle");
    std::lock_guard<std::mutex> g(state_mutex);
    record(state(), "HUB_provider_library_handle", {});
    return state().provider;
}

int32_t HUB_register_interface(HostProvider provider, const char* name, int32_t entries, const InterfaceEntry* rows) {
    enter_import("HUB_register_interface");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    // Recorded before the arguments are checked, so a rejected call still shows up in the log.
    record(s, "HUB_register_interface", {U(provider), T(name), I(entries), P(rows)});
    // A null table is accepted as long as it has no entries.
    if (name == nullptr || entries < 0 || (entries > 0 && rows == nullptr)) {
        ADD_FAILURE() << "HUB_register_interface: no name or no rows";
        return 0;
    }
    Interface iface;
    iface.provider = provider;
    iface.name = name;
    // Copies the rows, so later changes to the module's own array do not show in interfaces().
    iface.rows.assign(rows, rows + entries);
    s.registered.push_back(std::move(iface));
    return 1;
}

int32_t HUB_unregister_interface(HostProvider provider, const char* name, int32_t entries, const InterfaceEntry* rows) {
    enter_import("HUB_unregister_interface");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "HUB_unregister_interface", {U(provider), T(name), I(entries), P(rows)});
    // Counts the call even if nothing matches. The entry count and rows are logged but play no
    // part in the matching.
    ++s.unregisters;
    // A null name withdraws everything the provider registered.
    std::erase_if(s.registered, [&](const Interface& i) {
        return i.provider == provider && (name == nullptr || i.name == name);
    });
    return 1;
}

HostDriver VEX_primary_digital_driver(HostDriver replacement) {
    enter_import("VEX_primary_digital_driver");
    std::lock_guard<std::mutex> g(state_mutex);
    record(state(), "VEX_primary_digital_driver", {U(replacement)});
    // The replacement is logged and otherwise ignored; the script decides whether there is a
    // driver.
    return state().script.driver_present ? DRIVER_HANDLE : 0;
}

HostSample VEX_allocate_sample_handle(HostDriver drv) {
    enter_import("VEX_allocate_sample_handle");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_allocate_sample_handle", {U(drv)});
    if (drv != DRIVER_HANDLE) {
        ADD_FAILURE() << "VEX_allocate_sample_handle(" << drv << "): not the driver";
        return 0;
    }
    // The allowance is used up for good, as releasing a sample does not raise it. With 2 free
    // samples the answers are 1, 2 and then 0, even if both were released in between.
    if (s.script.free_2d_samples <= 0) {
        return 0;
    }
    --s.script.free_2d_samples;
    const HostSample handle = s.next_sample++;
    SampleState& st = s.samples[handle];
    st.sample.handed_out = true;
    return handle;
}

void VEX_release_sample_handle(HostSample sample) {
    enter_import("VEX_release_sample_handle");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_release_sample_handle", {U(sample)});
    if (SampleState* st = usable_sample(s, sample, "VEX_release_sample_handle")) {
        // Marked and not erased, so later use is caught by usable_sample() and the final values
        // can still be read through sample2d().
        st->sample.released = true;
    }
}

void VEX_init_sample(HostSample sample) {
    enter_import("VEX_init_sample");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_init_sample", {U(sample)});
    if (SampleState* st = usable_sample(s, sample, "VEX_init_sample")) {
        // Init resets format, flags and rate, and takes the status from the script. Volume, pan
        // and reverb keep their earlier values.
        st->sample.status = s.script.status_after_init;
        st->sample.format = 0;
        st->sample.flags = 0;
        st->sample.rate = 0;
    }
}

void VEX_set_sample_type(HostSample sample, int32_t format, uint32_t flags) {
    enter_import("VEX_set_sample_type");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_set_sample_type", {U(sample), I(format), U(flags)});
    if (SampleState* st = usable_sample(s, sample, "VEX_set_sample_type")) {
        st->sample.format = format;
        st->sample.flags = flags;
    }
}

void VEX_set_sample_playback_rate(HostSample sample, int32_t hz) {
    enter_import("VEX_set_sample_playback_rate");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_set_sample_playback_rate", {U(sample), I(hz)});
    if (SampleState* st = usable_sample(s, sample, "VEX_set_sample_playback_rate")) {
        st->sample.rate = hz;
    }
}

void VEX_set_sample_volume(HostSample sample, int32_t volume) {
    enter_import("VEX_set_sample_volume");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_set_sample_volume", {U(sample), I(volume)});
    if (SampleState* st = usable_sample(s, sample, "VEX_set_sample_volume")) {
        st->sample.volume = volume;
    }
}

void VEX_set_sample_pan(HostSample sample, int32_t pan) {
    enter_import("VEX_set_sample_pan");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_set_sample_pan", {U(sample), I(pan)});
    if (SampleState* st = usable_sample(s, sample, "VEX_set_sample_pan")) {
        st->sample.pan = pan;
    }
}

void VEX_set_sample_reverb(HostSample sample, float effect_volume, float reflect_time, float decay_time) {
    enter_import("VEX_set_sample_reverb");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_set_sample_reverb", {U(sample), F(effect_volume), F(reflect_time), F(decay_time)});
    if (SampleState* st = usable_sample(s, sample, "VEX_set_sample_reverb")) {
        st->sample.reverb[0] = effect_volume;
        st->sample.reverb[1] = reflect_time;
        st->sample.reverb[2] = decay_time;
    }
}

int32_t VEX_sample_buffer_ready(HostSample sample) {
    enter_import("VEX_sample_buffer_ready");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_sample_buffer_ready", {U(sample)});
    SampleState* st = usable_sample(s, sample, "VEX_sample_buffer_ready");
    if (st == nullptr) {
        return -1;
    }
    // Scripted answers are consumed one per call; the fallback repeats without being used up.
    if (!st->ready_answers.empty()) {
        const int32_t answer = st->ready_answers.front();
        st->ready_answers.pop_front();
        return answer;
    }
    return st->ready_then.value_or(s.script.buffer_ready_default);
}

void VEX_load_sample_buffer(HostSample sample, int32_t index, const void* memory, uint32_t bytes) {
    enter_import("VEX_load_sample_buffer");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_load_sample_buffer", {U(sample), I(index), P(memory), U(bytes)});
    SampleState* st = usable_sample(s, sample, "VEX_load_sample_buffer");
    if (st == nullptr) {
        return;
    }
    if (index != 0 && index != 1) {
        ADD_FAILURE() << "VEX_load_sample_buffer(" << sample << ", " << index << "): no such half";
        return;
    }
    if (memory == nullptr) {
        ADD_FAILURE() << "VEX_load_sample_buffer(" << sample << "): null memory";
        return;
    }
    // Has to come before the bytes are copied: a freed guarded block has no access left, and
    // reading it would crash the test instead of reporting the failure.
    if (touches_freed(s, memory, bytes)) {
        ADD_FAILURE() << "VEX_load_sample_buffer(" << sample << "): memory already freed";
        return;
    }
    // The half and its bytes are stored together, so equal positions in the two lists belong to
    // the same load. With the log off nothing is kept, and long runs do not pile up audio data.
    if (s.script.log_enabled) {
        st->sample.loaded_halves.push_back(index);
        const auto* p = static_cast<const uint8_t*>(memory);
        st->sample.loaded_bytes.emplace_back(p, p + bytes);
    }
}

int32_t VEX_sample_status(HostSample sample) {
    enter_import("VEX_sample_status");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_sample_status", {U(sample)});
    SampleState* st = usable_sample(s, sample, "VEX_sample_status");
    // A bad handle reads as 0, on top of the failure that usable_sample() has reported.
    return st == nullptr ? 0 : st->sample.status;
}

void VEX_stop_sample(HostSample sample) {
    enter_import("VEX_stop_sample");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_stop_sample", {U(sample)});
    if (SampleState* st = usable_sample(s, sample, "VEX_stop_sample")) {
        // Status changes of stop, resume, end and init come from the script, so a test can pose as
        // a host that reports something unexpected after them.
        st->sample.status = s.script.status_after_stop;
    }
}

void VEX_resume_sample(HostSample sample) {
    enter_import("VEX_resume_sample");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_resume_sample", {U(sample)});
    if (SampleState* st = usable_sample(s, sample, "VEX_resume_sample")) {
        st->sample.status = s.script.status_after_resume;
    }
}

void VEX_end_sample(HostSample sample) {
    enter_import("VEX_end_sample");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_end_sample", {U(sample)});
    if (SampleState* st = usable_sample(s, sample, "VEX_end_sample")) {
        st->sample.status = s.script.status_after_end;
    }
}

HostTimer VEX_register_timer(VexTimerCallback callback) {
    enter_import("VEX_register_timer");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_register_timer", {P(reinterpret_cast<const void*>(callback))});
    // Reported, yet a handle is still given out; fire() skips the null callback.
    if (callback == nullptr) {
        ADD_FAILURE() << "VEX_register_timer: null callback";
    }
    const HostTimer handle = s.next_timer++;
    s.timer_table[handle].callback = callback;
    return handle;
}

void VEX_set_timer_period(HostTimer t, uint32_t microseconds) {
    enter_import("VEX_set_timer_period");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_set_timer_period", {U(t), U(microseconds)});
    if (Timer* timer = usable_timer(s, t, "VEX_set_timer_period")) {
        // Just stored for the test to read. No thread here runs timers: a tick happens when the
        // test calls fire() or makes a HeldTimer.
        timer->period_us = microseconds;
    }
}

void VEX_set_timer_frequency(HostTimer t, uint32_t hertz) {
    enter_import("VEX_set_timer_frequency");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_set_timer_frequency", {U(t), U(hertz)});
    if (Timer* timer = usable_timer(s, t, "VEX_set_timer_frequency")) {
        timer->frequency_hz = hertz;
    }
}

void VEX_start_timer(HostTimer t) {
    enter_import("VEX_start_timer");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_start_timer", {U(t)});
    if (Timer* timer = usable_timer(s, t, "VEX_start_timer")) {
        timer->started = true;
    }
}

void VEX_stop_timer(HostTimer t) {
    enter_import("VEX_stop_timer");
    std::function<void(HostTimer)> hook;
    {
        std::lock_guard<std::mutex> g(state_mutex);
        hook = state().stop_timer_hook;
    }
    // Called without state_mutex, so the hook can use the host or let a callback in flight
    // proceed. The timer still counts as started and the stop is not yet logged at this point.
    if (hook) {
        hook(t);
    }
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_stop_timer", {U(t)});
    if (Timer* timer = usable_timer(s, t, "VEX_stop_timer")) {
        timer->started = false;
    }
}

void VEX_release_timer_handle(HostTimer t) {
    enter_import("VEX_release_timer_handle");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_release_timer_handle", {U(t)});
    if (Timer* timer = usable_timer(s, t, "VEX_release_timer_handle")) {
        timer->started = false;
        // The entry stays, so that a second release or a late start is reported as use of a
        // released timer.
        timer->released = true;
    }
}

void* VEX_mem_alloc_lock(uint32_t bytes) {
    enter_import("VEX_mem_alloc_lock");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_mem_alloc_lock", {U(bytes)});
    ++s.alloc_calls;
    // Counts from 1 since the last reset: 3 makes the third allocation fail and the fourth succeed
    // again, while 0 turns this off.
    if (s.script.fail_alloc_at != 0 && s.alloc_calls == s.script.fail_alloc_at) {
        return nullptr;
    }
    Block block;
    block.size = bytes;
    if (s.script.guard_pages) {
        block.mapping = map_guarded(bytes, Guard::after);
        block.bytes = block.mapping.bytes;
    } else {
        // malloc(0) may return null, which would look like a failed allocation.
        block.bytes = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
        if (block.bytes == nullptr) {
            return nullptr;
        }
    }
    // Never zero: a reader of unwritten host memory should see noise.
    std::memset(block.bytes, 0xCC, bytes);
    s.live_blocks[block.bytes] = block;
    if (s.script.log_enabled) {
        // Gives the block a new number even if its address was seen before. malloc can return an
        // address again once the old block has left quarantine, and the log must not show the two
        // as one.
        s.pointer_ids[block.bytes] = s.next_pointer_id++;
    }
    return block.bytes;
}

void VEX_mem_free_lock(void* memory) {
    enter_import("VEX_mem_free_lock");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_mem_free_lock", {P(memory)});
    // Needs the exact address that was handed out; a pointer into the middle of a block is
    // reported as foreign memory.
    auto it = s.live_blocks.find(memory);
    if (it == s.live_blocks.end()) {
        // A second free is recognised while the block is still in quarantine; after that it reads
        // as memory the host did not allocate.
        const bool twice = memory != nullptr && touches_freed(s, memory, 1);
        ADD_FAILURE() << "VEX_mem_free_lock(" << memory << "): "
                      << (twice ? "freed twice" : "not memory of VEX_mem_alloc_lock");
        return;
    }
    const Block block = it->second;
    // Removed from the live blocks first, so that the quarantine is its one owner and reset()
    // releases it once.
    s.live_blocks.erase(it);
    poison_and_quarantine(s, block);
}

int32_t VEX_get_preference(uint32_t number) {
    enter_import("VEX_get_preference");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_get_preference", {U(number)});
    if (number != HOST_PREFERENCE_DEFAULT_VOLUME) {
        ADD_FAILURE() << "VEX_get_preference(" << number << "): unknown preference";
        return 0;
    }
    return s.script.default_volume;
}

void VEX_set_error(const char* text) {
    enter_import("VEX_set_error");
    std::lock_guard<std::mutex> g(state_mutex);
    State& s = state();
    record(s, "VEX_set_error", {T(text)});
    // A null text is stored as an empty string, since std::string cannot be built from null; the
    // log still tells them apart.
    s.error_texts.emplace_back(text == nullptr ? "" : text);
}

void VEX_lock(void) {
    enter_import("VEX_lock");
    // Tested before locking, because locking a std::mutex twice on one thread is undefined and
    // would usually hang. The nested call takes nothing, so the first VEX_unlock already frees the
    // lock.
    if (held_by_me()) {
        ADD_FAILURE() << "VEX_lock: nested on the same thread";
        return;
    }
    host_mutex.lock();
    {
        std::lock_guard<std::mutex> g(owner_mutex);
        // Stored after host_mutex is won, so the id names the thread that really holds it.
        lock_owner = std::this_thread::get_id();
    }
    std::lock_guard<std::mutex> g(state_mutex);
    // Lock calls have a log switch of their own, so that they need not clutter expected logs. They
    // are counted either way.
    if (state().script.log_lock_calls) {
        record(state(), "VEX_lock", {});
    } else {
        ++state().counts["VEX_lock"];
    }
}

void VEX_unlock(void) {
    enter_import("VEX_unlock");
    // Returns without touching host_mutex, as unlocking a std::mutex that the thread does not own
    // is undefined.
    if (!held_by_me()) {
        ADD_FAILURE() << "VEX_unlock: the calling thread holds no lock";
        return;
    }
    {
        std::lock_guard<std::mutex> g(state_mutex);
        if (state().script.log_lock_calls) {
            record(state(), "VEX_unlock", {});
        } else {
            ++state().counts["VEX_unlock"];
        }
    }
    {
        std::lock_guard<std::mutex> g(owner_mutex);
        // Cleared before the unlock: afterwards the next thread may already have stored its id,
        // and this would erase it.
        lock_owner.reset();
    }
    host_mutex.unlock();
}

uint32_t timeGetTime(void) {
    enter_import("timeGetTime");
    std::lock_guard<std::mutex> g(state_mutex);
    record(state(), "timeGetTime", {});
    // Stands still until the test moves it, so a module loop that waits for time to pass needs a
    // sleep hook that advances the clock.
    return state().now;
}

void Sleep(uint32_t milliseconds) {
    enter_import("Sleep");
    // Reported, but the call goes on, so the sleep is still logged and counted. Another thread
    // could need the lock to finish what the sleeper waits for.
    if (held_by_me()) {
        ADD_FAILURE() << "Sleep(" << milliseconds << ") while holding the host lock";
    }
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard<std::mutex> g(state_mutex);
        State& s = state();
        record(s, "Sleep", {U(milliseconds)});
        ++s.sleeps;
        // Adds up the requested time without really sleeping or moving the clock.
        s.slept += milliseconds;
        // Copied under the mutex and called after it is released, so the hook can call the host or
        // install another hook without a deadlock.
        hook = s.sleep_hook;
    }
    if (hook) {
        hook(milliseconds);
    }
}

} // extern "C"
