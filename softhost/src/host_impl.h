// Inside of the software host: the one Host::Impl of the process and its
// parts. The imports (free C functions) reach it through current_host().
//
// Locks, in the order in which a thread may take them (never right to left):
//   load_mutex      serialises load_provider / unload_provider; held across
//                   dlopen / dlclose (the provider registers from inside).
//   render_mutex    serialises render() calls of the program.
//   global          VEX_lock / VEX_unlock, the provider's one global lock.
//                   The mixer takes it only to pass from one consistent set
//                   of sample parameters to the next; no host import takes it.
//   timer_mutex     the timer table; never held while a callback runs.
//   broker_mutex    the provider and interface table.
//   state_mutex     driver, 2D samples, memory blocks, mixer, statistics.
//   diag_mutex      the two message texts.
#ifndef SOFTHOST_HOST_IMPL_H
#define SOFTHOST_HOST_IMPL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_api.h"
#include "limiter.h"
#include "provider_record.h"
#include "reverb.h"
#include "simd.h"
#include "softhost/softhost.h"
#include "timer.h"
#include "voice.h"

namespace softhost {

namespace detail {

// Long enough that a holder descheduled on a loaded machine is not taken
// for one that never unlocks.
constexpr auto kMixerLockWait = std::chrono::milliseconds(1000);

} // namespace detail

struct __attribute__((visibility("hidden"))) Host::Impl {
    explicit Impl(Host* owner, const Config& config);
    ~Impl();

    Host* owner;
    Config config;
    std::chrono::steady_clock::time_point created;

    // ---- diagnostics
    mutable std::mutex diag_mutex;
    std::string last_error;
    std::string last_rejection;
    std::atomic<uint64_t> rejected{0};
    std::atomic<uint64_t> timer_calls{0};
    // Records why a host call was refused or confined; never throws.
    void reject(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
    void set_error(const char* text) noexcept;

    // ---- global lock
    // A nested VEX_lock counts in global_depth (the owner's alone), so that
    // only the outermost VEX_unlock releases. global_holds counts the
    // acquisitions; the mixer notes in stuck_hold which one it gave up on.
    std::mutex global;
    std::atomic<std::thread::id> global_owner{};
    std::atomic<uint64_t> global_holds{0};
    uint32_t global_depth = 0;
    uint64_t stuck_hold = 0;  // the mixer's own (one mixer runs at a time)
    void lock_global() noexcept;
    void unlock_global() noexcept;
    bool holds_global() const noexcept { return global_owner.load() == std::this_thread::get_id(); }
    // After a callback into the provider (a timer, the load or unload
    // notification): a hold it returned with is released, and refused.
    void release_global_left_by(const char* what) noexcept;
    // The mixer's wait for the lock: true when taken. A hold that lasts
    // beyond kMixerLockWait (a provider that never unlocks) is mixed past,
    // once refused, instead of hanging the output.
    bool lock_global_for_mix() noexcept;

    // ---- clock (clock.cpp)
    std::atomic<uint64_t> frames{0};  // frames rendered
    uint32_t time_ms() const noexcept;
    // Timer due times are kept in "units": in virtual time, nanoseconds
    // times the output rate (so that frame boundaries are exact: one frame
    // is 1e9 units); in real time, nanoseconds since creation. Units run
    // modulo 2^64 and are compared as clock.h says.
    uint64_t now_units() const noexcept;
    uint64_t units_per_ns() const noexcept;

    // ---- broker (broker.cpp)
    std::mutex load_mutex;
    mutable std::mutex broker_mutex;
    std::vector<detail::ProviderRecord> providers;
    uint32_t next_provider = 1;
    std::atomic<uint32_t> loading_provider{0};
    std::atomic<std::thread::id> loading_thread{};
    uint32_t load_provider(const std::string& path);
    void unload_provider(uint32_t provider);
    int32_t register_interface(uint32_t provider, const char* name, int32_t entries, const InterfaceEntry* rows) noexcept;
    int32_t unregister_interface(uint32_t provider, const char* name) noexcept;

    // ---- timers (timers.cpp)
    std::mutex timer_mutex;
    std::condition_variable timer_wake;  // the timer thread: table changed
    std::condition_variable timer_done;  // a callback finished
    std::vector<detail::Timer> timers;
    int32_t firing = -1;                 // slot whose callback runs, or -1
    std::thread::id firing_thread{};
    bool timer_quit = false;
    std::thread timer_thread;
    detail::Timer* find_timer(uint32_t handle, const char* caller) noexcept;  // timer_mutex held
    uint32_t register_timer(VexTimerCallback callback) noexcept;
    void set_timer_period_ns(uint32_t handle, uint64_t period_ns, const char* caller) noexcept;
    void start_timer(uint32_t handle) noexcept;
    void stop_timer(uint32_t handle, bool release, const char* caller) noexcept;
    void wait_for_callback(std::unique_lock<std::mutex>& lock, int32_t slot, const char* caller) noexcept;
    bool fire_one(uint64_t now) noexcept;  // fires the earliest due timer, if any
    void fire_due() noexcept;              // virtual time: every timer due by now
    uint64_t frames_to_next_due() noexcept;  // virtual time; 0: none due ahead
    void timer_loop() noexcept;            // real time: the timer thread
    void stop_timer_thread() noexcept;
    // Unloading: the timers whose callbacks lie in that library never fire
    // again (waiting for a callback in progress), yet stay the provider's to
    // stop and release from its unload notification; what it leaves
    // registered is released afterwards, and refused.
    void hold_timers_of(void* link_map) noexcept;
    void release_held_timers() noexcept;

    // ---- driver (driver.cpp), 2D samples (samples.cpp), memory
    // (memory.cpp), mixer (mixer.cpp); all under state_mutex
    mutable std::mutex state_mutex;
    uint32_t driver = 0;
    uint32_t driver_generation = 0;
    std::vector<detail::Voice> voices;
    std::map<uintptr_t, size_t> blocks;  // VEX_mem_alloc_lock memory: address -> bytes
    uint64_t block_bytes = 0;
    Reverb reverb;
    Limiter limiter;
    detail::SimdPath simd = detail::SimdPath::baseline;
    uint32_t ramp_frames = 1;      // the length of every gain ramp and fade
    std::vector<float> mix_bus;    // kMaxSegment stereo frames
    std::vector<float> send_bus;
    std::vector<float> wet_bus;
    std::vector<detail::Tail> tails;  // one per voice
    std::vector<float> tail_bus;      // ramp_frames stereo frames
    Statistics stats;              // frames_rendered, timer_calls, rejected filled on read

    void open_driver() noexcept;
    void close_driver() noexcept;
    detail::Voice* find_voice(uint32_t handle, const char* caller) noexcept;  // state_mutex held
    void reset_voice(detail::Voice& voice, bool defaults) noexcept;
    void drop_half(detail::Voice& voice, int half) noexcept;                   // state_mutex held
    void drop_halves_in(uintptr_t begin, uintptr_t end) noexcept;              // state_mutex held
    void drop_halves_of(void* link_map) noexcept;
    void* mem_alloc(uint32_t bytes) noexcept;
    void mem_free(void* memory) noexcept;
    void free_all_memory() noexcept;
    // Mixes up to kMaxSegment frames: takes the global lock to reach a
    // consistent set of parameters, then mixes under state_mutex alone.
    // `mix`, when given, also receives the limited float mix before its rounding.
    void mix(int16_t* out, float* mix, size_t frames) noexcept;
    // Mixes one voice into bus (and, with its effect volume, into send if
    // not null); false when it was silent and skipped.
    bool mix_voice(detail::Voice& voice, float* bus, float* send, size_t frames) noexcept;
    // Mixes two voices of neighbouring slots in one pass where both play
    // steadily at the same step and position under the linear law (a
    // source's front and rear stream), to the bytes of two mix_voice calls;
    // false, having changed nothing, where they do not.
    bool mix_pair(detail::Voice& first, detail::Voice& second, float* bus, size_t frames) noexcept;
    bool pair_voices = true;  // SOFTHOST_PAIRS=off in the environment: every voice in a pass of its own
    // The voice fades out now, whatever comes next: what it still had to
    // say goes to its tail and its gain is silence (state_mutex held).
    void fade_out_now(detail::Voice& voice) noexcept;
    std::vector<float> voice_bus;  // one voice's resampled frames, kVoiceChunk stereo frames

    // ---- rendering and output (host.cpp)
    std::mutex render_mutex;
    void render(int16_t* out, float* mix, size_t frames);
    std::mutex output_mutex;
    std::condition_variable output_wake;
    bool output_quit = false;
    std::atomic<bool> output_active{false};
    std::thread output_thread;
    void output_loop(Sink sink, OutputConfig output) noexcept;
};

// The Host of the process, or null; the imports act only while one exists.
Host::Impl* current_host() noexcept;

} // namespace softhost

#endif // SOFTHOST_HOST_IMPL_H
