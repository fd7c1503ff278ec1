// Inside of the software host: the one Host::Impl of the process and its
// parts. The imports (free C functions) reach it through current_host().
//
// Locks, in the order in which a thread may take them (never right to left):
//   load_mutex      serialises load_provider / unload_provider; held across
//                   dlopen / dlclose (the provider registers from inside).
//   render_mutex    serialises render() calls of the program.
//   global          VEX_lock / VEX_unlock, the provider's one global lock.
//                   No host import takes it; the mixer never does either.
//   timer_mutex     the timer table; never held while a callback runs.
//   broker_mutex    the provider and interface table.
//   state_mutex     the application side: driver, 2D samples as the
//                   application sees them, memory blocks; the writing end of
//                   the command ring.
//   diag_mutex      the two message texts.
//
// The mixer takes none of them while it mixes, and waits for none: it
// only tries state_mutex (try_lock, never waited for) between segments to
// take over changes that wait on the application side (they found the
// ring full, or a hold taken for stuck left them: handoff.cpp). It owns
// the mixer side (the Voice records, tails, reverb, limiter, buses)
// through `mixing`, an atomic flag rather than a lock: the one mixing
// thread sets it for each segment; an application thread sets it only for
// the moment it takes to apply the commands itself when no mixer runs (a
// real-time host between renders, without output). Changes reach the mixer
// as commands (handoff.h); its progress comes back through the copies'
// done words, the gap words and the atomic statistics.
#ifndef SOFTHOST_HOST_IMPL_H
#define SOFTHOST_HOST_IMPL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handoff.h"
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

// How long, in output frames mixed (per second of the output rate), the
// changes of one hold of VEX_lock may wait for its VEX_unlock before the
// mixer takes them anyway: long enough that a holder descheduled on a
// loaded machine is not taken for one that never unlocks.
constexpr uint32_t kMixerHoldSeconds = 1;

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
    // acquisitions; the mixer notes in stuck_hold which one it stopped
    // waiting for, and in waited_hold / waited_frames the one whose changes
    // it waits for and for how long (the mixer's own: one mixes at a time).
    std::mutex global;
    std::atomic<std::thread::id> global_owner{};
    std::atomic<uint64_t> global_holds{0};
    uint32_t global_depth = 0;
    std::atomic<uint64_t> stuck_hold{0};  // read by the writers of changes, too
    uint64_t waited_hold = 0;
    uint64_t waited_frames = 0;
    void lock_global() noexcept;
    void unlock_global() noexcept;
    bool holds_global() const noexcept { return global_owner.load() == std::this_thread::get_id(); }
    bool anyone_holds_global() const noexcept { return global_owner.load() != std::thread::id{}; }
    // After a callback into the provider (a timer, the load or unload
    // notification): a hold it returned with is released, and refused.
    void release_global_left_by(const char* what) noexcept;
    // Once a hold ends: what was written meanwhile goes to the mixer.
    void publish_after_hold() noexcept;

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

    // ---- application side: driver (driver.cpp), 2D samples (samples.cpp),
    // memory (memory.cpp); under state_mutex
    mutable std::mutex state_mutex;
    uint32_t driver = 0;
    uint32_t driver_generation = 0;
    std::vector<detail::VoiceControl> controls;  // one per voice
    std::map<uintptr_t, size_t> blocks;  // VEX_mem_alloc_lock memory: address -> bytes
    uint64_t block_bytes = 0;
    detail::CommandRing commands;
    // Changes that cannot go to the ring yet wait here, in order: those
    // made while some thread holds VEX_lock (after staged_ready) until its
    // end, and those that found the ring full (before staged_ready) until
    // it has room or the mixer takes them over. A sample's parameters set
    // again meanwhile are folded into its latest change (staged_at: per
    // voice, 1 + its index, 0 for none), so one hold sends each sample's
    // parameters once, and an application faster than the mixer never
    // waits for it.
    std::vector<detail::Command> staged;
    size_t staged_ready = 0;
    std::vector<uint32_t> staged_at;
    std::atomic<bool> staged_any{false};        // something waits
    std::atomic<bool> staged_ready_any{false};  // something waits for the mixer alone
    void note_staged() noexcept;                // keeps the two flags in step
    // Sends a change for the mixer: published at once unless some thread
    // holds VEX_lock, else staged for its end.
    void send(const detail::Command& c) noexcept;
    void push(const detail::Command& c) noexcept;  // into the ring, unpublished, waiting for room
    void stage(const detail::Command& c, bool held) noexcept;
    void flush_ready() noexcept;         // what is ready into the ring, as far as it has room
    void forget_staged(size_t count) noexcept;  // the first `count` are gone to the mixer
    void stand_in_if_alone() noexcept;
    void take_ready_staged() noexcept;   // applies what is ready (state_mutex held, the mixer owned)
    detail::Command command_for(detail::CommandKind kind, size_t slot) const noexcept;
    // The halves the mixer has played out since the last look are free.
    void catch_up(size_t slot) noexcept;
    void reset_control(size_t slot, bool defaults) noexcept;
    void drop_half(size_t slot, int index) noexcept;
    void end_gap(size_t slot) noexcept;  // the gap the mixer may be playing ends, uncounted
    // kHalfCopies done words per voice: the mixer's answer (handoff.h).
    std::unique_ptr<std::atomic<uint32_t>[]> copies_done;
    uint32_t copy_done(size_t slot, uint32_t copy) const noexcept {
        return copies_done[slot * detail::kHalfCopies + copy].load(std::memory_order_acquire);
    }

    // One word per voice: the gap the mixer is playing, if its voice ran
    // dry and has not been fed since: kGapOpen, the gap's number (which
    // moves on with each new gap) from bit 40 and its silent frames below.
    // A load counts the gap it ends once, as Statistics::underruns.
    static constexpr uint64_t kGapOpen = uint64_t{1} << 63;
    static constexpr uint64_t kGapFrames = (uint64_t{1} << 40) - 1;
    std::unique_ptr<std::atomic<uint64_t>[]> gaps;
    static uint32_t gap_number(uint64_t word) noexcept { return static_cast<uint32_t>((word >> 40) & 0x7FFFFFu); }
    void count_gap(size_t slot) noexcept;  // a load: the gap it ends counts, once

    // ---- mixer side (mixer.cpp, handoff.cpp): owned by whoever set `mixing`
    std::atomic<bool> mixing{false};
    void own_mixer() noexcept;
    void leave_mixer() noexcept { mixing.store(false, std::memory_order_release); }
    // Applies the commands published (and those of a hold that outlasts
    // kMixerHoldSeconds) to the Voice records.
    void take_changes(size_t frames) noexcept;
    void apply_published() noexcept;  // the commands published so far
    void apply(const detail::Command& c) noexcept;
    void release_half(detail::Voice& voice, int index) noexcept;
    void silence_voice(size_t slot) noexcept;  // the driver closed: the voice and its tail silent at once
    void report_gap(size_t slot) noexcept;  // the voice's word in gaps
    std::vector<uint64_t> gap_sent;         // per voice: the word last stored
    std::vector<uint32_t> gap_count;        // per voice: the number of its latest gap
    std::vector<uint8_t> gap_open;          // per voice: the latest gap still plays
    std::vector<detail::Voice> voices;
    Reverb reverb;
    Limiter limiter;
    // The dither's place in its sequence: the number of the next output
    // value, counted in mix frames (the limiter's delay taken back), so a
    // render with the limiter gets the dither of one without it.
    uint32_t dither_index = 0;
    detail::SimdPath simd = detail::SimdPath::baseline;
    uint32_t ramp_frames = 1;      // the length of every gain ramp and fade
    std::vector<float> mix_bus;    // kMaxSegment stereo frames
    std::vector<float> send_bus;
    std::vector<float> wet_bus;
    std::vector<detail::Tail> tails;  // one per voice
    std::vector<float> tail_bus;      // ramp_frames stereo frames
    // Written by the mixer (the gaps: under state_mutex), read by
    // statistics() without a lock.
    struct MixStats {
        std::atomic<uint64_t> underruns{0};
        std::atomic<uint64_t> underrun_frames{0};
        std::atomic<uint64_t> limited_frames{0};
        std::atomic<uint64_t> clipped_samples{0};
        std::atomic<int32_t> peak_level{0};
    } stats;

    void open_driver() noexcept;
    void close_driver() noexcept;
    detail::VoiceControl* find_voice(uint32_t handle, const char* caller) noexcept;  // state_mutex held
    void clear_place(detail::Voice& voice) noexcept;                             // nothing queued, from the first frame
    void reset_voice(detail::Voice& voice) noexcept;                             // the mixer's side of a reset
    void drop_halves_in(uintptr_t begin, uintptr_t end) noexcept;                  // state_mutex held
    void drop_halves_of(void* link_map) noexcept;
    void* mem_alloc(uint32_t bytes) noexcept;
    void mem_free(void* memory) noexcept;
    void free_all_memory() noexcept;
    // Mixes up to kMaxSegment frames: takes the changes published so far,
    // then mixes them without any lock.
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
    // say goes to its tail and its gain is silence (the mixer's own).
    void fade_out_now(detail::Voice& voice) noexcept;
    std::vector<float> voice_bus;  // one voice's resampled frames, kVoiceChunk stereo frames

    // ---- rendering and output (host.cpp)
    std::mutex render_mutex;
    void render(int16_t* out, float* mix, size_t frames);
    std::mutex output_mutex;
    std::condition_variable output_wake;
    bool output_quit = false;
    std::atomic<bool> output_active{false};
    std::atomic<uint64_t> skipped_blocks{0};  // Statistics::skipped_blocks
    std::thread output_thread;
    void output_loop(Sink sink, OutputConfig output) noexcept;
};

// The Host of the process, or null; the imports act only while one exists.
Host::Impl* current_host() noexcept;

} // namespace softhost

#endif // SOFTHOST_HOST_IMPL_H
