// softhost: a software host sound library for z3d_surround.so and any other
// provider written to the same binary interface (docs/abi.md).
//
// Linking libz3d_softhost.so puts every host import (HUB_*, VEX_*,
// timeGetTime, Sleep) into the program's global scope, so a provider loaded
// with Host::load_provider binds to them. The library owns one digital
// driver with a pool of stereo 2D samples, mixes them into 16-bit stereo,
// runs the provider's timers and brokers its interfaces.
//
// Clock modes, chosen when the Host is created:
//   Clock::virtual_time  offline rendering and tests. The clock is the
//                        rendered time: timeGetTime() answers the number of
//                        milliseconds rendered so far, Sleep() returns at
//                        once, and render() fires every timer at its exact
//                        due time (it renders in segments up to the next due
//                        time, then calls the due callbacks on the calling
//                        thread). Same calls in, same bytes out.
//   Clock::real_time     playback. timeGetTime() is a monotonic millisecond
//                        clock, Sleep() sleeps, and a timer thread runs the
//                        timers at their periods. start_output() starts an
//                        output thread that renders blocks paced by the
//                        clock and hands them to a sink (a sound card, a
//                        file, memory). A program may instead call render()
//                        itself from its own audio callback (pull model)
//                        while no output thread runs.
//
// Only one Host exists in a process at a time, because the imports are
// global functions; constructing a second one throws softhost::Error.
//
// Mixing laws (every 2D sample, every output frame):
//   Resampling  Config::resampling chooses the law; both follow a rate
//               that changes at any time without a step, through a phase of
//               32.32 fixed point that advances by playback_rate /
//               output_rate per output frame. Output frame 0 of a freshly
//               started sample is its input frame 0 (linear: exactly;
//               sinc: through the kernel, which keeps its attack), and what
//               came before it counts as silence.
//               linear: interpolation between neighbouring input frames;
//               an output frame that falls on an input frame is that frame.
//               Cheap; a 1 kHz tone recorded at 22050 Hz keeps its
//               distortion and images below -40 dB (about -46 dB played at
//               22050 Hz into 44100 Hz), but higher tones image strongly
//               (5 kHz: -17 dB) and rates above the output rate are not
//               filtered before decimation.
//               sinc: a band-limited kernel, a Kaiser-windowed sinc 32
//               input frames long cut at 0.47 x the sound's rate, widened
//               above the output rate. Measured on rendered tones:
//                 rates below the output's (a 22050 Hz sound at 44100 or
//                 48000 Hz): images and aliases below -90 dB up to 0.23 x
//                 the sound's rate (5 kHz), -83 dB at 0.41 x (9 kHz) and
//                 -64 dB at 0.45 x (10 kHz, whose image lies at 12.05 kHz;
//                 that tone itself comes out 2.9 dB down, on the kernel's
//                 slope); the passband is flat within 0.03 dB up to 0.4 x.
//                 rates above the output's (a sound's own rate above it, or
//                 Doppler raising the pitch): the kernel follows the output's
//                 Nyquist frequency, with as many taps as that takes, at
//                 every step the host takes (up to 48 x: 384000 Hz at
//                 8000 Hz; the resampler's kernels reach 64 x). Tones 10% or
//                 more above the output's Nyquist frequency alias below
//                 -81 dB: 25 kHz of a 96 kHz sound at 44100 Hz -82.4 dB;
//                 4.4 kHz at 8000 Hz from rates of 22050 Hz -85.6 dB, 48 to
//                 192 kHz (6 to 24 x) -82.4 to -83.4 dB, 384 kHz (48 x)
//                 -82.8 dB; 4.84 kHz of a 384 kHz sound at 8800 Hz (43.6 x)
//                 -83.2 dB; a 22050 Hz sound played at 384000 Hz into
//                 8000 Hz (a 48 x Doppler step) -81.7 dB; 9 kHz played
//                 twice as fast -88 dB; tones far above (30 kHz at 24 x,
//                 90 kHz at 48 x) -90.7 dB. The passband is flat within
//                 0.03 dB up to 0.39 x the output rate at every step (the
//                 cut lies up to 2.2% lower than the step asks; 3 kHz at
//                 8000 Hz from 192 or 384 kHz: -0.0002 dB). A step that
//                 jumps far above the one before reads a narrower kernel for
//                 the first output frames, until the input it holds spans
//                 the wider one (at most 16 x the new step input frames).
//                 Memory and threads: the kernels are built on the thread
//                 that sets a rate, never while mixing: a rate whose step
//                 lies above every one the process set before builds every
//                 kernel up to it (whatever a glide or a jump then reads;
//                 96 kHz at 44100 Hz: 36 kernels, 3.6 MB, about 14 ms of
//                 CPU; the whole range to 64 x: 192 kernels, 18.5 MB, about
//                 80 ms). A sample whose step exceeds 19.9 x (a 192 kHz
//                 sound at 9600 Hz) is given, the first time, a history
//                 buffer of its own of 32 kB (kept until the Host goes) that
//                 its input moves into while such a step plays, until its
//                 next start: every other sample keeps its input in 8 kB,
//                 which a mix of many samples finds in cache. Without memory
//                 for them the mixer reads the nearest kernel it has, at
//                 most 19.9 x.
//               The kernel reads 16 input frames ahead of the position
//               (16 x the step above the output rate, up to 1024 frames),
//               so the host takes a half's frames a little before their time
//               and frees the half that much earlier.
//   Volume      linear in amplitude: gain = volume / 127 (0..127; 127 is
//               unity, 0 silent, 64 about -6 dB).
//   Pan         a balance for the stereo samples: 64 leaves both channels at
//               full gain; below 64 the right channel is scaled by pan / 64
//               (0: right silent); above 64 the left channel is scaled by
//               (127 - pan) / 63 (127: left silent). The other channel stays
//               at full gain.
//   Ramps       gains never step, nor turn a corner. A change of volume or
//               pan moves each channel's gain from where it stands to its
//               new value over kRampSeconds (15 ms) along a cubic that
//               leaves at the slope the gain had (0 from rest: then it is
//               the smooth step 3t^2 - 2t^3) and arrives flat, so value and
//               slope are continuous at both ends; a change during a ramp
//               sets off from the point and slope it has reached. (On a
//               40 Hz sine every such event keeps the 1-10 kHz band 70 dB or
//               more under the sine's peak; straight ramps left it 47 dB
//               under, their corners carrying the band.) A change of
//               playback rate while the sample sounds glides likewise: the
//               resampler's step follows the smooth step from the old rate
//               to the new over the same time, in runs of 8 frames at one
//               step (a sudden step of the rate breaks the waveform's
//               slope). A sample started from its first frame, or silent,
//               takes a new rate at once. A stop, an end, a
//               release, a sample that is about to run out of queued halves
//               and freed memory under a playing half fade out over the same
//               time, and a resume or a sample fed again after running dry
//               fades in. A sample started from its first frame (after
//               VEX_init_sample or VEX_end_sample) starts at its gains: its
//               own attack stays. A sample whose frames end within the fade
//               time fades over what is left.
//   Sum         all samples are summed in 32-bit floats (no limit), the
//               reverb return is added, and the sum goes to 16 bits through
//               the limiter (Config::limiter, on by default). It changes
//               nothing while no value would pass its ceiling (full scale,
//               32767; with dither one step below, so that the dither cannot
//               clip): such a mix comes out exactly as without it, 2 ms
//               late (Host::latency(); z3d-render takes that back). Above
//               the ceiling one gain for both channels takes every frame to
//               it at most:
//                 look-ahead 2 ms: the gain falls along a smooth S-curve
//                   (two running averages, a triangular window) that reaches
//                   the needed gain exactly when the loud frame leaves;
//                 hold 25 ms: the gain stays at the least need of the last
//                   27 ms, so a sustained loud tone (down to 20 Hz) sees a
//                   constant gain and no distortion: a 100 Hz tone 6 dB over
//                   full scale keeps its harmonics more than 100 dB down;
//                 release: back to unity with a 100 ms time constant (it
//                   heads for 1.005 and stops at 1: unity within about
//                   0.45 s of a 6 dB reduction), through the same averages.
//               Frames that leave with a gain below unity count in
//               Statistics::limited_frames; a value that is no finite
//               number leaves as 0 while it limits.
//               Values are then dithered (Config::dither, TPDF on by
//               default: the difference of two uniform numbers, -1..1 LSB,
//               from a fixed sequence numbered by the mix's frames, so every
//               render of the same calls gives the same bytes, and one with
//               the limiter the same as one without it; an exact 0 is not
//               dithered, so silence stays digital silence) and rounded to
//               the nearest integer. On a 1 kHz tone at -79 dBFS the
//               harmonics 2 to 10 stay 60 dB or more under the tone with
//               dither (THD -54 dB), where plain rounding leaves the 7th and
//               9th 37-40 dB under it (THD -34.5 dB); one still beyond 16 bits (only without
//               the limiter) is saturated and counts in
//               Statistics::clipped_samples. The float mix of
//               render(int16_t*, float*, size_t) is taken before the dither.
//   Machines    the mixing loops run on the processor's best instruction
//               set (SSE2 or AVX2, and AVX-512 F and VL for the sinc law's
//               loops and the linear law's pairs on x86-64; SOFTHOST_SIMD=baseline in the environment
//               forces the first when a Host is created, SOFTHOST_SIMD=avx2
//               the second); each gives the
//               same bytes, but for the sinc law where fused multiply-add
//               is at hand (x86 processors with AVX2 and FMA, and every
//               arm64 processor): there its loop fuses multiply-adds (about
//               7% less CPU in a 64-source render), the same fused
//               operations in the same order on each (sixteen lanes at a
//               time with AVX-512: about a fifth less CPU again), so x86-64
//               with FMA and arm64 give the same bytes; a 16-bit value may then differ
//               from the plain loop's (SOFTHOST_SIMD=baseline on x86) by one
//               step (about 1 value in 1600 in the tests), never more. Every
//               run of one build on one machine gives the same bytes. Two
//               samples of neighbouring handles that play at the same rate
//               and position, as a 3D source's front and rear stream do, mix
//               in one pass, to the same bytes as one pass each, ramps
//               included (no glide, no send; under the linear law no fade
//               either): under the linear law; under the band-limited one at
//               rates up to the output's, the kernel's weights worked out
//               once for both (SOFTHOST_PAIRS=off in the environment when a
//               Host is created keeps them apart).
//   Reverb      one shared stereo bus (a Schroeder design: four parallel
//               feedback combs, each normalised to unity gain at DC, then
//               two allpasses, per channel with slightly different lengths
//               for width). Each sample feeds it with its own post-volume,
//               post-pan signal times its effect volume (0..1). The room has
//               one pre-delay and one decay: the reflect time (seconds,
//               0..1) is the pre-delay, and the decay time (seconds,
//               0.1..30) is the time the tail takes to fall by 60 dB. Both
//               follow the last VEX_set_sample_reverb call that gave a
//               non-zero effect volume.
//
// 2D samples (handles from VEX_allocate_sample_handle) stream from two
// buffer halves:
//   - After VEX_init_sample (and after allocation) both halves are empty and
//     VEX_sample_buffer_ready reports 0 first; it then reports the half the
//     host wants filled next (the one it will play next if that is free,
//     else the other), or -1 while both halves are queued.
//   - VEX_load_sample_buffer queues a half. The host copies that memory at
//     the load (so the caller may write it again at once) and plays the copy
//     until the half has been played out; then the half is free again and
//     VEX_sample_buffer_ready reports it. Memory that lies inside a block
//     from VEX_mem_alloc_lock is read at most to the block's end; freeing
//     such a block drops every queued half that was loaded from it. A
//     dropped half that was playing fades out at once, and the sample moves
//     on to its other half as if the dropped one had played out.
//   - An initialised sample (status SAMPLE_DONE) starts once fed, with the
//     half just loaded; it then plays the halves alternately. A half that
//     is still queued is not accepted again.
//   - A playing sample that needs its next half while that half is not
//     queued underruns: it plays silence and goes on as soon as it is fed.
//     The gap is counted when the stream goes on (Statistics::underruns
//     counts one, Statistics::underrun_frames its silent frames), so a
//     stream whose feeder has finished for good counts no underrun. Only
//     frames where the sample should have sounded (playing, at a gain above
//     0) make a gap: one that runs out while it fades to a pause or plays at
//     volume 0, and is fed before it sounds again, counts none.
//   - VEX_stop_sample pauses (SAMPLE_STOPPED at once) and keeps the queued
//     halves; its fade-out plays on for kRampSeconds past the stop, so the
//     place it keeps is where the fade ended (that many output frames of
//     input later; halves played out during the fade are free again).
//     VEX_resume_sample continues from there, fading in. VEX_end_sample
//     clears both halves and the place at once (SAMPLE_DONE); what the
//     sample still sounded is taken before and fades out on its own. The
//     next load starts it again.
//   - Byte counts are rounded down to whole frames; a load of no whole frame
//     or of more than kMaxHalfBytes is refused.
//   - Defaults set by VEX_init_sample: volume = host preference 2 (the
//     configured default volume), pan 64, no reverb send, format 3 (16-bit
//     signed interleaved stereo), rate = the output rate.
//   - Formats: 2 = 8-bit, 3 = 16-bit, interleaved stereo; flag bit 0 set =
//     signed samples, clear = unsigned. 16-bit samples are little-endian.
//   - Rates are confined to 1..kMaxPlaybackRate Hz, volume and pan to
//     0..127.
//
// Timers: VEX_set_timer_period takes microseconds, VEX_set_timer_frequency
// hertz; periods are confined to 1 ms..1 hour. A started timer first fires
// one period after VEX_start_timer, then once per period; a real-time timer
// that falls behind skips the ticks it missed rather than bursting. The
// callback receives the timer's handle. The host never holds its global
// lock (VEX_lock) while it calls a callback. VEX_stop_timer and
// VEX_release_timer_handle wait for a callback of that timer in progress on
// another thread to finish, so a provider may free what its callback uses
// right after them.
//
// Calls with handles the host never gave out, or gave out and took back,
// are ignored (VEX_sample_status answers SAMPLE_FREE, VEX_sample_buffer_ready
// -1); so are arguments that cannot be confined to their range.
//
// VEX_lock, the provider's one global lock, never deadlocks the host:
//   - Locking it again on the thread that holds it is refused instead of
//     deadlocking, yet the exclusion stays: the lock is released only by the
//     outermost VEX_unlock. Unlocking it without holding it is refused.
//   - render() on a thread that holds it (taken by the program, or left
//     held by a provider entry) throws Error instead of waiting for itself.
//   - A timer callback, or the provider's load or unload notification, that
//     returns holding it is refused and the host releases the hold.
//   - The mixer never waits for it. What any thread changes in 2D samples
//     while some thread holds it reaches the mixer at the outermost
//     VEX_unlock, all in one block; changes outside any hold reach it at
//     once. When one hold lasts a second of output (threads taking turns at
//     it are busy, not stuck), its changes are mixed without waiting for its
//     end (refused once per such hold), so output never waits on a provider
//     that does not unlock.
//   - The wait of VEX_stop_timer is skipped (and refused) when its caller
//     holds VEX_lock, as the callback may be waiting for it. Every refused or confined call counts in
// Statistics::rejected_calls, and Host::last_rejection() says what was
// refused and why. VEX_set_error is the provider's channel and is kept
// apart: Host::last_error().
// Binary promise: libz3d_softhost.so.1 is a C++ library. A program built
// against this header with the same C++ runtime (libstdc++, its C++11 string
// ABI) keeps working with every later release of the same SONAME; any change
// that would break it (a class or struct layout, a signature, a removed
// function) comes with a new SONAME. The library exports only namespace
// softhost and the host imports (symbol version Z3D_SOFTHOST_1).
//
// Threads. Every function below carries a tag:
//   [main-thread]   a thread of the program's own, outside a timer callback
//                   and the output sink (calls from several such threads
//                   take turns);
//   [audio-thread]  the thread that renders: the program's own audio
//                   callback (pull model) or any thread of the program in
//                   virtual time, never a timer callback or the sink;
//   [thread-safe]   any thread, timer callbacks and the sink included;
// then whether it may block (wait for a lock another thread holds, a
// thread, a file), and whether it is allowed from a timer callback (timer)
// and from the output sink (sink). "Brief lock": it takes one of the
// host's own locks, which another thread holds for at most one mixed
// segment, never for a callback; a sink that must never wait calls only
// what says "blocks: no" (and nothing that returns a string, vector or
// Interface, which allocates).
#ifndef SOFTHOST_SOFTHOST_H
#define SOFTHOST_SOFTHOST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "z3d_surround.h"

#if defined(__GNUC__)
#define SOFTHOST_API __attribute__((visibility("default")))
#else
#define SOFTHOST_API
#endif

namespace softhost {

// Every failure of the program-facing API (bad configuration, a second
// Host, a provider that cannot be loaded, a missing interface or row, a call
// in the wrong clock mode) is reported by throwing Error with a message that
// names what failed.
class SOFTHOST_API Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Clock { virtual_time, real_time };

// The law that brings a 2D sample's frames to the output rate (see the
// mixing laws above).
enum class Resampling { linear, sinc };

// What the host adds to the mix before it rounds it to 16 bits (see the
// mixing laws above): nothing, or TPDF dither, which turns the rounding's
// distortion of quiet sounds into a steady hiss about 96 dB down.
enum class Dither { none, tpdf };

constexpr uint32_t kMaxHalfBytes = 16u * 1024u * 1024u;
constexpr int32_t kMaxPlaybackRate = 384000;
// Every gain change ramps, and every fade runs, over this time.
constexpr double kRampSeconds = 0.015;

// How the operating system schedules a thread the host starts. normal is
// the system's time sharing; fifo and round_robin are its real-time classes
// (SCHED_FIFO, SCHED_RR), which run ahead of every normal thread and need a
// level of sched_get_priority_min..max (1..99 on Linux; a middle level such
// as 20 leaves room above for the system's own). A process may lack the
// right to them (CAP_SYS_NICE or an RLIMIT_RTPRIO at least the level): the
// thread then runs at normal priority, and the refusal counts in
// Statistics::rejected_calls, with Host::last_rejection() saying why.
enum class Scheduling { normal, fifo, round_robin };

struct ThreadPriority {
    Scheduling scheduling = Scheduling::normal;
    int32_t level = 0;  // fifo and round_robin: 1..99; normal: 0
};

struct Config {
    Clock clock = Clock::virtual_time;
    uint32_t output_rate = 44100;  // Hz, 8000..192000; output is stereo
    int32_t default_volume = 127;  // VEX_get_preference(2), 0..127
    bool open_driver = true;       // open the digital driver at creation
    uint32_t sample_pool = 256;    // 2D samples the driver can hand out, 1..4096
    uint64_t memory_limit = 256ull * 1024 * 1024; // VEX_mem_alloc_lock total; beyond it, null
    Resampling resampling = Resampling::linear;   // the resampling law of every 2D sample
    bool limiter = true;           // the output limiter (see the mixing laws); off: plain saturation
    Dither dither = Dither::tpdf;  // before the rounding to 16 bits; none: the float mix rounded as it is
    // Clock::real_time: the scheduling of the timer thread ("z3d-timer"),
    // which runs the provider's stream timers; give it the output's when
    // the output runs real-time, or its feeding lags behind the mixer.
    ThreadPriority timer_priority{};
};

// One row of a registered interface, copied at registration.
struct Row {
    int32_t kind = 0;          // ENTRY_FUNCTION, ENTRY_ATTRIBUTE, ENTRY_PREFERENCE
    std::string name;
    intptr_t token = 0;        // the token; in a function row the routine's address
    int32_t value_format = 0;  // VALUE_*
};

// A registered interface: a copy of its name and rows. The function
// addresses in it are valid while its provider stays loaded.
class SOFTHOST_API Interface {
public:
    Interface() = default;  // empty: no provider, no rows
    Interface(uint32_t provider, std::string name, std::vector<Row> rows);

    uint32_t provider() const { return provider_; }         // the handle of the provider that registered it
    const std::string& name() const { return name_; }       // its name, as registered
    const std::vector<Row>& rows() const { return rows_; }  // its rows, in registration order

    // The first row with this name and kind, or null.
    const Row* find(std::string_view row_name, int32_t kind) const;
    // Like find, but throws Error naming the interface and the row.
    // [thread-safe] on a const Interface (plain copied data), these and the
    // accessors above; blocks: no; timer: yes; sink: yes.
    const Row& row(std::string_view row_name, int32_t kind) const;

    // The routine of the function row of that name; throws Error if there is
    // none. function<Sig> casts it to Sig*, e.g.
    //   auto activate = iface.function<int32_t(int32_t)>("Z3D_activate");
    // [thread-safe]; blocks: no; timer: yes; sink: yes. What the routine
    // itself allows is the provider's to say (z3d_surround.h).
    void* function_address(std::string_view row_name) const;
    template <class Sig>
    Sig* function(std::string_view row_name) const {
        return reinterpret_cast<Sig*>(function_address(row_name));
    }

    // Provider-level attributes and preferences, through the interface's
    // "PROVIDER_query_attribute" and "Z3D_set_provider_preference" rows.
    // Every one of these calls the provider on the calling thread and throws
    // Error when a row it needs is missing; set_preference answers what the
    // provider answers (its previous value).
    // [thread-safe] as far as the host goes; blocks: as the provider's entry
    // does (z3d_surround.so's take VEX_lock, which a timer callback or the
    // mixer may hold for a moment); timer: yes; sink: yes, but not where a
    // wait is unwelcome.
    intptr_t attribute(std::string_view row_name) const;
    // A VALUE_STRING attribute as text (throws if the row has another format
    // or the provider answers null).
    std::string attribute_text(std::string_view row_name) const;
    int32_t set_preference(std::string_view row_name, int32_t value) const;

    // Per-sample attributes and preferences, through the interface's
    // "Z3D_3D_sample_query_attribute" and "Z3D_3D_set_sample_preference" rows.
    // sample_attribute answers the raw 32-bit value (a float's bit pattern
    // for VALUE_FLOAT); sample_attribute_float reinterprets it.
    // [thread-safe]; blocks: as the provider's entry does (see above);
    // timer: yes; sink: yes.
    int32_t sample_attribute(void* sample, std::string_view row_name) const;
    float sample_attribute_float(void* sample, std::string_view row_name) const;
    int32_t set_sample_preference(void* sample, std::string_view row_name, float value) const;

private:
    uint32_t provider_ = 0;
    std::string name_;
    std::vector<Row> rows_;
};

// Free-function spelling of Interface::function. [thread-safe]; blocks: no;
// timer: yes; sink: yes.
template <class Sig>
Sig* function(const Interface& iface, std::string_view row_name) {
    return iface.template function<Sig>(row_name);
}

struct Statistics {
    uint64_t frames_rendered = 0;  // output frames produced since creation
    uint64_t underruns = 0;        // gaps: times a 2D sample ran dry and was fed again
    uint64_t underrun_frames = 0;  // silent output frames of those gaps
    uint64_t limited_frames = 0;   // output frames the limiter turned down
    uint64_t clipped_samples = 0;  // output values still saturated to 16 bits (hard clips)
    int32_t peak_level = 0;        // largest |mix| before the limiter (can exceed 32767)
    uint64_t timer_calls = 0;      // timer callbacks run
    uint64_t rejected_calls = 0;   // host calls refused or confined (see last_rejection)
    uint64_t skipped_blocks = 0;   // output blocks whose time had passed after a stall, not rendered
};

// Real-time output: the output thread calls the sink with interleaved
// stereo 16-bit frames, block_frames at a time, without any host lock held.
// The sink must not call stop_output().
using Sink = std::function<void(const int16_t* interleaved, size_t frames)>;

// The output thread ("z3d-output") keeps lead_blocks x block_frames frames
// handed to the sink ahead of the clock: block k (frames k x block_frames on)
// is due at the sink when the clock reaches its first frame, and is
// rendered a lead earlier. A block handed after that is late.
//   - Start: the lead is built at twice the speed of the clock, one block
//     at a time (block k at half its place), not in one burst; so is it
//     again after a stall.
//   - Stall (the thread held up, e.g. preempted on a loaded machine): the
//     blocks whose whole time has passed are not rendered at all; the
//     output skips to the clock's place, counting them in
//     Statistics::skipped_blocks, and the sound goes on from where it was.
//   - Choosing: the lead is the latency from a change to the sink. On an
//     idle or lightly loaded machine 256 x 2 (11.6 ms at 44.1 kHz) keeps
//     every block on time; under full CPU load keep 256 x 2 only with
//     priority fifo (normal threads can be preempted for a whole time
//     slice, 20 ms and more), else take 256 x 4 or 512 x 2 (23.2 ms).
//     Smaller blocks wake the thread more often (44.1 kHz / block times a
//     second) for the same latency; below 256 frames the mixing costs more
//     per frame.
struct OutputConfig {
    size_t block_frames = 512;  // 16..65536
    size_t lead_blocks = 2;     // 0..1024: how many blocks the thread may render ahead of the clock
    ThreadPriority priority{};  // the output thread's scheduling
};

// Gives the calling thread `priority` (for a program's own audio thread).
// Returns an empty text when it took, else why not; the thread's scheduling
// is then unchanged. Throws Error for a level outside its range.
// [thread-safe]; blocks: no; timer: no (it would change the host's timer
// thread); sink: no (it would change the output thread).
SOFTHOST_API std::string set_thread_priority(const ThreadPriority& priority);

// ---- provider search
// A provider given by file name (no slash, e.g. "z3d_surround.so") is looked
// for in each folder of $Z3D_PROVIDER_PATH (colon-separated, empty entries
// skipped), then in the installed provider folder. A name with a slash is a
// path and is used as it is, never searched.

// The provider folder of this installation: z3d/providers under the folder
// that holds libz3d_softhost itself (so a relocated tree finds its own).
// [thread-safe]; blocks: no; timer: yes; sink: yes.
SOFTHOST_API std::string installed_provider_folder();
// The folders searched, in order: $Z3D_PROVIDER_PATH's, then the installed one.
// [thread-safe] while no thread changes the environment (setenv); blocks:
// no; timer: yes; sink: yes.
SOFTHOST_API std::vector<std::string> provider_search_path();
// The file a provider name resolves to (a path with a slash comes back
// unchanged). Throws Error when a file name is in no folder of the search
// path, naming every folder looked in. [thread-safe] while no thread
// changes the environment; blocks: on the file system (it looks for the
// file); timer: yes; sink: not advised (file system).
SOFTHOST_API std::string find_provider(std::string_view name);

// ---- 16-bit samples
// How to_pcm16 takes a value to an integer.
enum class Rounding {
    nearest_even,  // to the nearest, halves to even: the host's own output
    toward_zero,   // cut toward zero: (L +- R) / 2 of whole samples stays exact
};

// Converts `count` values on the 16-bit scale to 16-bit samples: rounded as
// asked, then clamped to -32768..32767; NaN becomes 0. Returns how many were
// clamped, NaNs included. The same loop as the host's output (on the
// processor's best instruction set, the same values on every one).
// [thread-safe]; blocks: no (no lock, no allocation); timer: yes; sink: yes.
SOFTHOST_API size_t to_pcm16(const float* in, size_t count, int16_t* out,
                             Rounding rounding = Rounding::nearest_even) noexcept;

// Each member's tag (see "Threads" above) says from which threads it may be
// called; they throw Error for bad arguments and never for what a provider
// did (that counts in Statistics::rejected_calls).
class SOFTHOST_API Host {
public:
    // Creates the process's one host with `config`; throws Error for a value
    // outside its range or when a Host exists already. [main-thread];
    // blocks: no (a real-time host starts its timer thread); timer and sink:
    // no (a Host exists then, so it throws).
    explicit Host(const Config& config = Config{});
    // Stops the output, unloads every provider (see unload_provider), stops
    // the timer thread and gives back all memory. [main-thread]; blocks:
    // yes (joins the output and timer threads, waits for callbacks in
    // progress, dlclose); timer: no; sink: no.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The Host of this process, or null. [thread-safe]; blocks: no; timer:
    // yes; sink: yes.
    static Host* current();

    // The configuration it was created with. [thread-safe]; blocks: no;
    // timer: yes; sink: yes.
    const Config& config() const;

    // ---- digital driver (stereo at config().output_rate)
    // All four: [thread-safe]; blocks: brief lock; timer: yes; sink: yes.
    void open_driver();           // opens it under a new handle; no effect when already open
    void close_driver();          // takes back every 2D sample of the driver (their sound stops at once, fades and queued halves too)
    bool driver_open() const;     // whether a driver is open
    uint32_t driver() const;      // what VEX_primary_digital_driver(0) answers: the handle, or 0 when closed

    // ---- interface broker
    // dlopen(find_provider(path), RTLD_NOW | RTLD_LOCAL): a file name is
    // looked for in the provider search path, a path with a slash is used as
    // it is. The provider registers its interfaces from its load
    // notification. Returns the provider handle. Throws Error when the file
    // is not found (naming the folders looked in) or cannot be loaded
    // (with dlerror's text). [main-thread]; blocks: yes (the file system,
    // dlopen, the provider's load notification, an unload in progress on
    // another thread); timer: no (an unload that waits for that callback
    // would wait for itself); sink: no (it stalls the output).
    uint32_t load_provider(const std::string& path);
    // dlclose. Timers whose callbacks lie in the provider never fire again
    // from the start of the unload (a callback in progress is waited for),
    // but stay the provider's own to stop and release in its unload
    // notification; those it leaves registered are released afterwards and
    // count as refused. Queued halves that point into the provider's own
    // image are dropped, and its interfaces are withdrawn whether or not
    // the provider withdrew them itself. 2D samples and memory it still
    // holds stay allocated. Throws
    // Error for an unknown handle. Loading a file that is loaded already is
    // an Error too (the second dlopen would not run its load notification).
    // [main-thread]; blocks: yes (waits for the provider's callbacks in
    // progress, its unload notification, dlclose); timer: no (it would
    // unload the code that is running); sink: no.
    void unload_provider(uint32_t provider);
    // The handles of the loaded providers, in load order. This and the three
    // below: [thread-safe]; blocks: brief lock (not held across a provider's
    // load notification for longer than one registration); timer: yes;
    // sink: yes (they allocate).
    std::vector<uint32_t> providers() const;
    // The first interface of that name, in load order, or none.
    std::optional<Interface> find_interface(std::string_view name) const;
    // The same; throws Error naming it when no provider registered it.
    Interface interface(std::string_view name) const;
    // Every interface a provider registered; throws Error for an unknown handle.
    std::vector<Interface> interfaces(uint32_t provider) const;

    // ---- rendering
    // Mixes `frames` stereo frames into `interleaved` (2 values per frame).
    // Virtual time: fires the timers at their due times on this thread.
    // Real time: allowed only while no output thread runs (a program's own
    // audio callback); the timer thread runs the timers.
    // Throws Error on a thread that holds VEX_lock (see above), from inside
    // a timer callback or the sink, and for a null buffer with frames > 0.
    // Calls from several threads take turns.
    // [audio-thread], all three; blocks: yes (another render in progress;
    // VEX_lock while another thread holds it, at most about a second; a
    // brief lock; in virtual time the timer callbacks it runs); timer: no
    // (throws); sink: no (throws).
    void render(int16_t* interleaved, size_t frames);
    // The same, and into `mix` (2 values per frame) the limited mix before
    // its dither and rounding to 16 bits: floats on the 16-bit scale (32768
    // is full scale), never saturated, for outputs finer than 16 bits.
    void render(int16_t* interleaved, float* mix, size_t frames);
    // The same into a new buffer; Error when 2 x frames values cannot be one.
    std::vector<int16_t> render(size_t frames);
    // These two: [thread-safe]; blocks: no; timer: yes; sink: yes.
    uint64_t frames_rendered() const;  // output frames mixed since creation
    // How many frames the output lags the mix: the limiter's look-ahead
    // while it is on, else 0. Output frame n + latency() is mix frame n.
    uint32_t latency() const;
    uint32_t now_ms() const;           // what timeGetTime() answers now, in milliseconds

    // ---- real-time output (Clock::real_time only)
    // Starts the output thread, which hands the sink block_frames at a time
    // paced by the clock. Throws Error in virtual time, for no sink, a block
    // outside 16..65536 frames, or while the output runs. A sink that
    // throws stops the output (counted as refused); so does a priority the
    // process may not have, and the thread runs at normal priority (see
    // OutputConfig). Throws Error for a lead above 1024 blocks or a
    // priority level outside its range. [main-thread]; blocks:
    // no (it starts the thread; a stop in progress is waited for); timer:
    // yes; sink: no (the output runs, so it throws).
    void start_output(Sink sink, const OutputConfig& output = OutputConfig{});
    // Stops the output thread and waits for it; no effect when none runs.
    // Throws Error from inside the sink. [main-thread]; blocks: yes (until
    // the block being rendered and handed to the sink is done); timer: no
    // (a callback holding VEX_lock would hold up that block); sink: no
    // (throws).
    void stop_output();
    // [thread-safe]; blocks: no; timer: yes; sink: yes.
    bool output_running() const;  // whether the output thread runs

    // ---- diagnostics
    // All three: [thread-safe]; blocks: brief lock; timer: yes; sink: yes
    // (statistics() does not allocate; the two texts do).
    Statistics statistics() const;       // a consistent copy of the counts so far
    std::string last_error() const;      // last text given to VEX_set_error (at most 1024 bytes)
    std::string last_rejection() const;  // why the host last refused or confined a call

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace softhost

#endif // SOFTHOST_SOFTHOST_H
