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
//                 Nyquist frequency, with as many taps as that takes, up to
//                 20 x the output rate. Tones 10% or more above the output's
//                 Nyquist frequency alias below -82 dB (25 kHz of a 96 kHz
//                 sound at 44100 Hz, 4.4 kHz played at 8000 Hz from rates of
//                 22050 to 160000 Hz, 9 kHz played twice as fast). Beyond
//                 20 x the kernel stays 20 x wide: at a step s, what lies
//                 above 20 / s of the output's Nyquist frequency aliases
//                 (384000 Hz at 8000 Hz: above 0.42 of it); the passband is
//                 flat within 0.03 dB
//                 up to 0.39 x the output rate (the cut lies up to 2.2%
//                 lower than the step asks). A step that jumps far above
//                 the one before reads a narrower kernel for the first
//                 output frames, until the input it holds spans the wider
//                 one (at most 16 x the new step input frames).
//               The kernel reads 16 input frames ahead of the position
//               (16 x the step above the output rate), so the host takes a
//               half's frames a little before their time and frees the half
//               that much earlier.
//   Volume      linear in amplitude: gain = volume / 127 (0..127; 127 is
//               unity, 0 silent, 64 about -6 dB).
//   Pan         a balance for the stereo samples: 64 leaves both channels at
//               full gain; below 64 the right channel is scaled by pan / 64
//               (0: right silent); above 64 the left channel is scaled by
//               (127 - pan) / 63 (127: left silent). The other channel stays
//               at full gain.
//   Ramps       gains never step. A change of volume or pan moves each
//               channel's gain in a straight line from where it stands to
//               its new value over kRampSeconds (10 ms). A stop, an end, a
//               release, a sample that is about to run out of queued halves
//               and freed memory under a playing half fade out over the same
//               time, and a resume or a sample fed again after running dry
//               fades in. A sample started from its first frame (after
//               VEX_init_sample or VEX_end_sample) starts at its gains: its
//               own attack stays. A sample whose frames end within the fade
//               time fades over what is left.
//   Sum         all samples are summed in 32-bit floats (no limit), the
//               reverb return is added, and the sum goes to 16 bits through
//               the limiter (Config::limiter, on by default): a look-ahead
//               of 1 ms (the output lags the mix by that much) lets its gain
//               be down before a peak arrives, so nothing passes -0.2 dBFS;
//               the gain falls in a straight ramp over the look-ahead and
//               comes back with a 150 ms release, one gain for both
//               channels. Below the ceiling it leaves the mix untouched.
//               Frames it turns down count in Statistics::limited_frames.
//               Values are rounded to the nearest integer; one still beyond
//               16 bits (only without the limiter) is saturated and counts
//               in Statistics::clipped_samples.
//   Machines    the mixing loops run on the processor's best instruction
//               set (SSE2 or AVX2; SOFTHOST_SIMD=baseline in the environment
//               forces the first when a Host is created); each gives the
//               same bytes, but for the sinc law on processors with FMA:
//               there its AVX2 loop fuses multiply-adds (about 7% less CPU
//               in a 64-source render) and a 16-bit value may differ from
//               the baseline's by one step (about 1 value in 1600 in the
//               tests), never more. Every run of one build on one machine
//               gives the same bytes.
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
//   - VEX_load_sample_buffer queues a half. The host reads that memory while
//     it mixes, until the half has been played out; then the half is free
//     again and VEX_sample_buffer_ready reports it. Memory that lies inside
//     a block from VEX_mem_alloc_lock is read at most to the block's end;
//     freeing such a block drops every queued half that points into it.
//   - An initialised sample (status SAMPLE_DONE) starts once fed, with the
//     half just loaded; it then plays the halves alternately. A half that
//     is still queued is not accepted again.
//   - A playing sample that needs its next half while that half is not
//     queued underruns: it plays silence and goes on as soon as it is fed.
//     The gap is counted when the stream goes on (Statistics::underruns
//     counts one, Statistics::underrun_frames its silent frames), so a
//     stream whose feeder has finished for good counts no underrun.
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
//   - When one hold by another thread lasts a second (threads taking turns
//     at it are busy, not stuck), the mixer stops waiting and mixes without
//     it (refused once per such hold), so output never hangs on a provider
//     that does not unlock.
//   - The wait of VEX_stop_timer is skipped (and refused) when its caller
//     holds VEX_lock, as the callback may be waiting for it. Every refused or confined call counts in
// Statistics::rejected_calls, and Host::last_rejection() says what was
// refused and why. VEX_set_error is the provider's channel and is kept
// apart: Host::last_error().
// Binary promise: libz3d_softhost.so.0 is a C++ library. A program built
// against this header with the same C++ runtime (libstdc++, its C++11 string
// ABI) keeps working with every later release of the same SONAME; any change
// that would break it (a class or struct layout, a signature, a removed
// function) comes with a new SONAME. The library exports only namespace
// softhost and the host imports (symbol version Z3D_SOFTHOST_0).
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

constexpr uint32_t kMaxHalfBytes = 16u * 1024u * 1024u;
constexpr int32_t kMaxPlaybackRate = 384000;
// Every gain change ramps, and every fade runs, over this time.
constexpr double kRampSeconds = 0.010;

struct Config {
    Clock clock = Clock::virtual_time;
    uint32_t output_rate = 44100;  // Hz, 8000..192000; output is stereo
    int32_t default_volume = 127;  // VEX_get_preference(2), 0..127
    bool open_driver = true;       // open the digital driver at creation
    uint32_t sample_pool = 256;    // 2D samples the driver can hand out, 1..4096
    uint64_t memory_limit = 256ull * 1024 * 1024; // VEX_mem_alloc_lock total; beyond it, null
    Resampling resampling = Resampling::linear;   // the resampling law of every 2D sample
    bool limiter = true;           // the output limiter (see the mixing laws); off: plain saturation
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
    const Row& row(std::string_view row_name, int32_t kind) const;

    // The routine of the function row of that name; throws Error if there is
    // none. function<Sig> casts it to Sig*, e.g.
    //   auto activate = iface.function<int32_t(int32_t)>("Z3D_activate");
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
    intptr_t attribute(std::string_view row_name) const;
    // A VALUE_STRING attribute as text (throws if the row has another format
    // or the provider answers null).
    std::string attribute_text(std::string_view row_name) const;
    int32_t set_preference(std::string_view row_name, int32_t value) const;

    // Per-sample attributes and preferences, through the interface's
    // "Z3D_3D_sample_query_attribute" and "Z3D_3D_set_sample_preference" rows.
    // sample_attribute answers the raw 32-bit value (a float's bit pattern
    // for VALUE_FLOAT); sample_attribute_float reinterprets it.
    int32_t sample_attribute(void* sample, std::string_view row_name) const;
    float sample_attribute_float(void* sample, std::string_view row_name) const;
    int32_t set_sample_preference(void* sample, std::string_view row_name, float value) const;

private:
    uint32_t provider_ = 0;
    std::string name_;
    std::vector<Row> rows_;
};

// Free-function spelling of Interface::function.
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
};

// Real-time output: the output thread calls the sink with interleaved
// stereo 16-bit frames, block_frames at a time, without any host lock held.
// The sink must not call stop_output().
using Sink = std::function<void(const int16_t* interleaved, size_t frames)>;

struct OutputConfig {
    size_t block_frames = 512;  // 16..65536
    size_t lead_blocks = 2;     // how many blocks the thread may render ahead of the clock
};

// ---- provider search
// A provider given by file name (no slash, e.g. "z3d_surround.so") is looked
// for in each folder of $Z3D_PROVIDER_PATH (colon-separated, empty entries
// skipped), then in the installed provider folder. A name with a slash is a
// path and is used as it is, never searched.

// The provider folder of this installation: z3d/providers under the folder
// that holds libz3d_softhost itself (so a relocated tree finds its own).
SOFTHOST_API std::string installed_provider_folder();
// The folders searched, in order: $Z3D_PROVIDER_PATH's, then the installed one.
SOFTHOST_API std::vector<std::string> provider_search_path();
// The file a provider name resolves to (a path with a slash comes back
// unchanged). Throws Error when a file name is in no folder of the search
// path, naming every folder looked in. Any thread; reads the environment.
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
// processor's best instruction set, the same values on every one). Any
// thread.
SOFTHOST_API size_t to_pcm16(const float* in, size_t count, int16_t* out,
                             Rounding rounding = Rounding::nearest_even) noexcept;

// Unless a line says otherwise, a Host's members may be called from any
// thread; they throw Error for bad arguments and never for what a provider
// did (that counts in Statistics::rejected_calls).
class SOFTHOST_API Host {
public:
    // Creates the process's one host with `config`; throws Error for a value
    // outside its range or when a Host exists already.
    explicit Host(const Config& config = Config{});
    // Stops the output, unloads every provider (see unload_provider), stops
    // the timer thread and gives back all memory. Not from a timer callback
    // or the output sink.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The Host of this process, or null.
    static Host* current();

    // The configuration it was created with.
    const Config& config() const;

    // ---- digital driver (stereo at config().output_rate)
    void open_driver();           // opens it under a new handle; no effect when already open
    void close_driver();          // takes back every 2D sample of the driver (their sound stops at once)
    bool driver_open() const;     // whether a driver is open
    uint32_t driver() const;      // what VEX_primary_digital_driver(0) answers: the handle, or 0 when closed

    // ---- interface broker
    // dlopen(find_provider(path), RTLD_NOW | RTLD_LOCAL): a file name is
    // looked for in the provider search path, a path with a slash is used as
    // it is. The provider registers its interfaces from its load
    // notification. Returns the provider handle. Throws Error when the file
    // is not found (naming the folders looked in) or cannot be loaded
    // (with dlerror's text).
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
    void unload_provider(uint32_t provider);
    // The handles of the loaded providers, in load order.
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
    void render(int16_t* interleaved, size_t frames);
    // The same, and into `mix` (2 values per frame) the limited mix before
    // its rounding to 16 bits: floats on the 16-bit scale (32768 is full
    // scale), never saturated, for outputs finer than 16 bits.
    void render(int16_t* interleaved, float* mix, size_t frames);
    // The same into a new buffer; Error when 2 x frames values cannot be one.
    std::vector<int16_t> render(size_t frames);
    uint64_t frames_rendered() const;  // output frames mixed since creation
    uint32_t now_ms() const;           // what timeGetTime() answers now, in milliseconds

    // ---- real-time output (Clock::real_time only)
    // Starts the output thread, which hands the sink block_frames at a time
    // paced by the clock. Throws Error in virtual time, for no sink, a block
    // outside 16..65536 frames, or while the output runs. A sink that
    // throws stops the output (counted as refused).
    void start_output(Sink sink, const OutputConfig& output = OutputConfig{});
    // Stops the output thread and waits for it; no effect when none runs.
    // Throws Error from inside the sink.
    void stop_output();
    bool output_running() const;  // whether the output thread runs

    // ---- diagnostics
    Statistics statistics() const;       // a consistent copy of the counts so far
    std::string last_error() const;      // last text given to VEX_set_error (at most 1024 bytes)
    std::string last_rejection() const;  // why the host last refused or confined a call

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace softhost

#endif // SOFTHOST_SOFTHOST_H
