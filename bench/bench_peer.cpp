// The software host with the module against OpenAL Soft, both rendering the
// ring scene (ring_scene.h) offline, side by side in one run. Every time in
// the table is CPU time in seconds (user + system, all threads):
//   BM_RingOpenAL/N/r         OpenAL Soft's loopback device, in this process
//                             (r: 0 its default resampler, 1 its 23rd-order sinc)
//   BM_RingHost/N/law         softhost + z3d_surround.so, in this process
//   BM_RingOpenALProcess/N    a whole process: this program rendering the ring
//                             through OpenAL Soft into a WAV file
//   BM_RingRenderProcess/N/law  a whole process: z3d-render on the ring's
//                             scene file, writing its WAV file and report
//   BM_RingPairs/N/law        both whole processes in alternated pairs (law 0:
//                             linear against OpenAL Soft's default, 1: sinc
//                             against its 23rd-order sinc); the four ratios
//                             with their bars are printed at the end
// law: 0 linear, 1 sinc. OpenAL Soft runs with HRTF off, the inverse
// distance clamped model (reference 20, maximum 200) and its default
// resampler and output limiter.
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/host_api.h"
#include "child_process.h"
#include "ratio_reporter.h"
#include "ring_scene.h"
#include "softhost/softhost.h"

namespace {

// Set first thing in main and used as the program name of the child processes, which are this same
// binary started again with --openal-ring.
std::string self_path;

// The clock sums the CPU time of all threads of this process, so mixer threads count and waiting
// does not. Child processes are not in it; their time comes from child_cpu_seconds.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// ------------------------------------------------------------------ OpenAL Soft

// The name of OpenAL Soft's band-limited resampler that a user who wants
// that quality picks (bsinc24).
constexpr const char* kBandLimitedPeer = "23rd order Sinc";

// Renders the ring through a loopback device; the output goes to `wav` when
// given. With `best_sinc`, every source uses OpenAL Soft's band-limited
// resampler of 24 taps (kBandLimitedPeer) instead of its default; `resampler` receives the
// name of the one used. Returns an error text, empty on success.
std::string openal_ring(int sources, SNDFILE* wav, bool best_sinc = false, std::string* resampler = nullptr) {
    // Both entry points are extensions and are asked for by name with a null device, as no device
    // exists yet. A loopback device renders when called, not at the pace of a sound card, so the
    // scene runs as fast as the CPU allows.
    auto open_loopback = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
    auto render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
    if (!open_loopback || !render) return "OpenAL Soft offers no loopback device";
    ALCdevice* device = open_loopback(nullptr);
    if (!device) return "the loopback device does not open";
    // Pairs of key and value, ended by the 0. Stereo and 16-bit have to agree with `block` below,
    // which holds two int16_t per frame. The 256 mono sources leave room above the 64 of the
    // largest run.
    const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_SHORT_SOFT,
                                 ALC_FREQUENCY, ring::kOutputRate, ALC_HRTF_SOFT, ALC_FALSE,
                                 ALC_MONO_SOURCES, 256, 0};
    ALCcontext* context = alcCreateContext(device, attributes);
    // Creation and making current can fail separately: a context that exists but did not become
    // current still has to be destroyed before its device is closed.
    if (!context || !alcMakeContextCurrent(context)) {
        if (context) alcDestroyContext(context);
        alcCloseDevice(device);
        return "no OpenAL context at 44100 Hz stereo 16-bit";
    }
    alDistanceModel(AL_INVERSE_DISTANCE_CLAMPED);
    // May come back null, so both uses below test it before the call.
    auto resampler_name = reinterpret_cast<LPALGETSTRINGISOFT>(alGetProcAddress("alGetStringiSOFT"));
    // -1 stands for "not known": without the extension the caller's `resampler` text is left as it
    // was.
    ALint chosen = alIsExtensionPresent("AL_SOFT_source_resampler") ? alGetInteger(AL_DEFAULT_RESAMPLER_SOFT) : -1;
    if (best_sinc) {
        // Its band-limited resampler of 24 taps, found by its name.
        std::string offered;
        // Drops the default's index, so that a failed search cannot pass for a hit.
        chosen = -1;
        const ALint count = resampler_name && alIsExtensionPresent("AL_SOFT_source_resampler") ? alGetInteger(AL_NUM_RESAMPLERS_SOFT) : 0;
        // The match is on part of the name and the loop runs on after it, so of several names that
        // contain the text the last one wins. `offered` gathers the names for the error text.
        for (ALint i = 0; i < count; ++i) {
            const char* name = resampler_name(AL_RESAMPLER_NAME_SOFT, i);
            if (!name) continue;
            offered += std::string(offered.empty() ? "" : ", ") + name;
            if (std::strstr(name, kBandLimitedPeer)) chosen = i;
        }
        // No buffers or sources exist yet, so undoing the context and the device is enough.
        // Failing here keeps a run labelled as sinc from being measured with the default.
        if (chosen < 0) {
            alcMakeContextCurrent(nullptr);
            alcDestroyContext(context);
            alcCloseDevice(device);
            return std::string("OpenAL Soft offers no resampler named \"") + kBandLimitedPeer + "\" (it offers: " +
                   (offered.empty() ? "none" : offered) + ")";
        }
    }
    // Runs for the default as well as for the chosen sinc, so the benchmark's label shows what was
    // really used.
    if (resampler && chosen >= 0 && resampler_name) {
        const char* name = resampler_name(AL_RESAMPLER_NAME_SOFT, chosen);
        *resampler = name ? name : "";
    }
    std::vector<ALuint> buffers(static_cast<size_t>(sources));
    std::vector<ALuint> ids(static_cast<size_t>(sources));
    alGenBuffers(sources, buffers.data());
    alGenSources(sources, ids.data());
    for (int i = 0; i < sources; ++i) {
        const std::vector<int16_t> pcm = ring::noise(i);
        // The size is in bytes, two per sample. alBufferData copies the samples, which is why
        // `pcm` may go at the end of each turn.
        alBufferData(buffers[static_cast<size_t>(i)], AL_FORMAT_MONO16, pcm.data(), static_cast<ALsizei>(pcm.size() * 2), ring::kSoundRate);
        const ALuint s = ids[static_cast<size_t>(i)];
        alSourcei(s, AL_BUFFER, static_cast<ALint>(buffers[static_cast<size_t>(i)]));
        alSourcei(s, AL_LOOPING, AL_TRUE);
        alSourcef(s, AL_REFERENCE_DISTANCE, static_cast<ALfloat>(ring::kMinDistance));
        alSourcef(s, AL_MAX_DISTANCE, static_cast<ALfloat>(ring::kMaxDistance));
        // Without best_sinc the source is left alone and keeps the library's default.
        if (best_sinc && chosen >= 0) alSourcei(s, AL_SOURCE_RESAMPLER_SOFT, chosen);
    }
    // Positions and velocities go in as the ring gives them, per second; BM_RingHost has to scale
    // its velocities for the module.
    auto place_all = [&](double t) {
        for (int i = 0; i < sources; ++i) {
            const ring::Place p = ring::place(i, sources, t);
            const ALuint s = ids[static_cast<size_t>(i)];
            alSource3f(s, AL_POSITION, static_cast<ALfloat>(p.x), static_cast<ALfloat>(p.y), static_cast<ALfloat>(p.z));
            alSource3f(s, AL_VELOCITY, static_cast<ALfloat>(p.vx), static_cast<ALfloat>(p.vy), static_cast<ALfloat>(p.vz));
        }
    };
    // Placed before the start, so that the first block is already heard from the positions of t =
    // 0. The one alSourcePlayv call starts all sources together.
    place_all(0.0);
    alSourcePlayv(sources, ids.data());
    // OpenAL keeps the first error until it is asked for, so this one question covers all the
    // calls since the context was made current.
    std::string error = alGetError() == AL_NO_ERROR ? "" : "OpenAL refused the scene's set-up";
    std::vector<int16_t> block(2 * ring::kUpdateFrames);
    // A block is rendered with the places set before it, then the sources move to where the next
    // one begins: after u = 0 to t = 0.1 s, after u = 9 to t = 1.0 s. A short write sets `error`,
    // which ends the loop but still goes through the clean-up.
    for (int u = 0; u < ring::kUpdates && error.empty(); ++u) {
        render(device, block.data(), ring::kUpdateFrames);
        if (wav && sf_writef_short(wav, block.data(), ring::kUpdateFrames) != ring::kUpdateFrames) error = "the WAV file cannot be written";
        place_all((u + 1) / 10.0);
    }
    benchmark::DoNotOptimize(block.data());
    // The order matters: OpenAL refuses to delete a buffer that a source still holds, and a
    // context should no longer be current when it is destroyed. The device goes last.
    alDeleteSources(sources, ids.data());
    alDeleteBuffers(sources, buffers.data());
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
    return error;
}

// range(1): 0 OpenAL Soft's default resampler, 1 its 23rd-order sinc.
void BM_RingOpenAL(benchmark::State& state) {
    // Lives outside the loop because the label is set after it.
    std::string resampler;
    for (auto _ : state) {
        const double start = process_cpu_seconds();
        const std::string error = openal_ring(static_cast<int>(state.range(0)), nullptr, state.range(1) == 1, &resampler);
        // SkipWithError does not leave the loop by itself, hence the break; no time is reported
        // for a failed run.
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        // The benchmarks here run with UseManualTime, so this CPU time is the figure shown, not
        // the wall clock. It covers opening and closing the device as well as the rendering.
        state.SetIterationTime(process_cpu_seconds() - start);
    }
    state.SetLabel(resampler);
}

// ------------------------------------------------------------------ the software host

void BM_RingHost(benchmark::State& state) {
    const int sources = static_cast<int>(state.range(0));
    // Declared outside the loop so that the sample addresses handed to the module stay valid for
    // as long as a host uses them.
    std::vector<std::vector<int16_t>> sounds;
    for (int i = 0; i < sources; ++i) sounds.push_back(ring::noise(i));
    std::vector<int16_t> out(2 * ring::kUpdateFrames);
    for (auto _ : state) {
        const double start = process_cpu_seconds();
        softhost::Config config;
        config.resampling = state.range(1) == 0 ? softhost::Resampling::linear : softhost::Resampling::sinc;
        softhost::Host host(config);
        host.load_provider(Z3D_MODULE_PATH);
        const softhost::Interface audio = host.interface(Z3D_AUDIO_INTERFACE_NAME);
        // Asked for ahead of activation. Whether the module really gives that many shows in the
        // count of allocated samples below.
        audio.set_preference("Maximum supported samples", sources);
        // The functions are looked up by name in the loaded module; decltype of the header's
        // declaration supplies the signature, so nothing links against the module here.
        auto activate = audio.function<decltype(Z3D_activate)>("Z3D_activate");
        auto allocate = audio.function<decltype(Z3D_allocate_3D_sample_handle)>("Z3D_allocate_3D_sample_handle");
        auto release = audio.function<decltype(Z3D_release_3D_sample_handle)>("Z3D_release_3D_sample_handle");
        auto set_data = audio.function<decltype(Z3D_set_3D_sample_data)>("Z3D_set_3D_sample_data");
        auto loop_count = audio.function<decltype(Z3D_set_3D_sample_loop_count)>("Z3D_set_3D_sample_loop_count");
        auto distances = audio.function<decltype(Z3D_set_3D_sample_distances)>("Z3D_set_3D_sample_distances");
        auto position = audio.function<decltype(Z3D_set_3D_position)>("Z3D_set_3D_position");
        auto velocity = audio.function<decltype(Z3D_set_3D_velocity_vector)>("Z3D_set_3D_velocity_vector");
        auto open_listener = audio.function<decltype(Z3D_3D_open_listener)>("Z3D_3D_open_listener");
        auto close_listener = audio.function<decltype(Z3D_3D_close_listener)>("Z3D_3D_close_listener");
        auto start_sample = audio.function<decltype(Z3D_start_3D_sample)>("Z3D_start_3D_sample");
        if (activate(1) != 0) {
            state.SkipWithError("activation failed");
            break;
        }
        void* listener = open_listener();
        std::vector<void*> samples;
        for (int i = 0; i < sources; ++i) {
            void* s = allocate();
            // The first null handle ends the set-up; the size check after the loop turns it into
            // an error, so a smaller ring is never measured as the full one.
            if (!s) break;
            // The length is in bytes: kSoundRate samples of two bytes, one second of 16-bit mono.
            const SampleDataInfo info{1, sounds[static_cast<size_t>(i)].data(), static_cast<uint32_t>(ring::kSoundRate * 2),
                                      ring::kSoundRate, 16, 1};
            set_data(s, &info);
            // 0 loops without end, the counterpart of AL_LOOPING: a one-second sound has to last
            // the whole render.
            loop_count(s, 0);
            // The maximum comes before the minimum here; swapping the two would still compile, as
            // both are floats.
            distances(s, static_cast<float>(ring::kMaxDistance), static_cast<float>(ring::kMinDistance), 1.0f, 1.0f);
            samples.push_back(s);
        }
        if (samples.size() != static_cast<size_t>(sources)) {
            state.SkipWithError("the module gave fewer 3D samples than the ring has sources");
            break;
        }
        // The module takes velocities in units per millisecond.
        auto place_all = [&](double t) {
            // The ring's velocities are per second, so 5 units per second go in as 0.005.
            // Positions need no scaling.
            for (int i = 0; i < sources; ++i) {
                const ring::Place p = ring::place(i, sources, t);
                void* s = samples[static_cast<size_t>(i)];
                position(s, static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z));
                velocity(s, static_cast<float>(p.vx / 1000), static_cast<float>(p.vy / 1000), static_cast<float>(p.vz / 1000));
            }
        };
        place_all(0.0);
        for (void* s : samples) start_sample(s);
        // The same cadence as in openal_ring: render one block, then move to the time at which the
        // next begins, so both sides compute the same scene.
        for (int u = 0; u < ring::kUpdates; ++u) {
            host.render(out.data(), ring::kUpdateFrames);
            place_all((u + 1) / 10.0);
        }
        benchmark::DoNotOptimize(out.data());
        // Taken down in reverse: samples, then the listener, then the module's activation. All of
        // it is inside the measured time.
        for (void* s : samples) release(s);
        if (listener) close_listener(listener);
        activate(0);
        const double cpu = process_cpu_seconds() - start;
        // Not a time but a check: anything above 0 means that the host refused calls during the
        // run.
        state.counters["rejected"] = static_cast<double>(host.statistics().rejected_calls);
        // For a 60 s render that took 0.5 s of CPU this gives 120.
        state.counters["rt_factor"] = ring::kSeconds / cpu;  // seconds of audio per CPU second
        state.SetIterationTime(cpu);
    }
}

// ------------------------------------------------------------------ whole processes

// A program's CPU time (user + system) in seconds, run to its end with its
// output thrown away; negative when it failed.
double child_cpu_seconds(const std::vector<std::string>& argv) { return z3d_bench::run_child(argv).cpu_seconds; }

// The static makes the folder's path once, at the first call, and later calls return the same one,
// so benchmarks can share scene files. main removes the folder at the end.
std::filesystem::path scratch() {
    static const std::filesystem::path dir = z3d_bench::scratch_folder("z3d-bench");
    return dir;
}

// Turns the negative time of a failed child into a benchmark error. The callers do not break out
// of their loops after it; they run with Iterations(1), so the loop ends anyway.
void report_child(benchmark::State& state, double seconds, const char* what) {
    if (seconds < 0) {
        state.SkipWithError(what);
        return;
    }
    state.SetIterationTime(seconds);
}

// The four figures that compare the two whole processes: medians of
// kPairs pairs run one after the other, the order turning each pair (so
// that a slow spell of the shared machine falls on both alike).
constexpr int kPairs = 9;

// `ratio` is the median of the ratios, not ours / peer. Pairs of 1 and 4, 2 and 2, 3 and 5 seconds
// have the ratios 0.25, 1 and 0.6, median 0.6, while the medians 2 and 4 would give 0.5.
struct PairFigure {
    int sources = 0;
    int law = 0;
    double ours = 0, peer = 0, ratio = 0;  // medians: CPU seconds, and of the pairs' ratios
};
// Filled by BM_RingPairs while the benchmarks run and read by print_pair_figures after them.
std::vector<PairFigure> pair_figures;

// Takes a copy, since sorting would break the pairing of the caller's lists. Nine values give
// v[4], four give the mean of v[1] and v[2], none gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void BM_RingPairs(benchmark::State& state) {
    const int sources = static_cast<int>(state.range(0));
    const int law = static_cast<int>(state.range(1));
    const std::string n = std::to_string(sources);
    const std::filesystem::path scene = scratch() / ("ring-" + n + ".json");
    // BM_RingRenderProcess uses the same file name and content, so whichever runs first writes it.
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // child reads it.
    if (!std::filesystem::exists(scene)) std::ofstream(scene) << ring::scene_json(sources);
    const std::string ours_wav = (scratch() / ("pair-render-" + n + ".wav")).string();
    const std::string peer_wav = (scratch() / ("pair-openal-" + n + ".wav")).string();
    const std::vector<std::string> ours_argv{Z3D_RENDER_PATH, scene.string(), "-o", ours_wav, "--resampler",
                                             law == 0 ? "linear" : "sinc", "--provider", Z3D_MODULE_PATH};
    std::vector<std::string> peer_argv{self_path, "--openal-ring", n, peer_wav};
    // The fifth argument that main looks for; without it the child keeps the default resampler.
    if (law == 1) peer_argv.push_back("--sinc");
    // One iteration holds all kPairs pairs.
    for (auto _ : state) {
        std::vector<double> ours, peer, ratios;
        bool failed = false;
        for (int i = 0; i < kPairs && !failed; ++i) {
            double a = 0, b = 0;
            // Even pairs run z3d-render first, odd ones OpenAL Soft: of the nine, five start with
            // ours and four with the peer.
            if (i % 2 == 0) {
                a = child_cpu_seconds(ours_argv);
                b = child_cpu_seconds(peer_argv);
            } else {
                b = child_cpu_seconds(peer_argv);
                a = child_cpu_seconds(ours_argv);
            }
            // The peer's time must be above zero, not just non-negative, because it is the divisor
            // below. If both children fail, the message names z3d-render.
            if (a < 0 || !(b > 0)) {
                state.SkipWithError(a < 0 ? "z3d-render failed on the ring scene" : "the OpenAL Soft ring program failed");
                failed = true;
                break;
            }
            ours.push_back(a);
            peer.push_back(b);
            ratios.push_back(a / b);
        }
        // Leaves before a figure is stored, so a failed comparison has no line in the final table.
        if (failed) break;
        const PairFigure f{sources, law, median(ours), median(peer), median(ratios)};
        pair_figures.push_back(f);
        state.counters["ours_s"] = f.ours;
        state.counters["peer_s"] = f.peer;
        state.counters["ratio"] = f.ratio;
        // The time shown for this benchmark is the median of one z3d-render run, not the length of
        // all the pairs.
        state.SetIterationTime(f.ours);
    }
    // The WAV files go after the run, while the scene file stays for the other benchmarks.
    // Removing a file that a failed child never wrote is no error.
    std::filesystem::remove(ours_wav);
    std::filesystem::remove(peer_wav);
}

void print_pair_figures() {
    // Empty when a filter left the pairs out or they all failed.
    if (pair_figures.empty()) return;
    std::printf("\nWhole process CPU (user + system) on the ring scene, z3d-render against OpenAL Soft, medians of %d "
                "alternated pairs in this run\n(the machine may be shared: the ratio of each pair counts, not the seconds)\n",
                kPairs);
    for (const PairFigure& f : pair_figures) {
        // Below 1 means that z3d-render used less CPU. A linear ratio of 0.6 misses the bar at 16
        // sources (0.5) but meets it at 64 (0.7). The test uses the unrounded value: 0.704 prints
        // as 0.70 and is still "not met" against 0.70.
        const double bar = f.law == 0 ? (f.sources <= 16 ? 0.5 : 0.7) : 0.7;
        const char* what = f.law == 0 ? "linear against OpenAL Soft's default (Linear)" : "sinc against OpenAL Soft's 23rd order Sinc";
        std::printf("  %-48s %2d sources: %5.2f x  (bar <= %.2f: %s)  %.3f s against %.3f s\n", what, f.sources, f.ratio, bar,
                    f.ratio <= bar ? "met" : "not met", f.ours, f.peer);
    }
    std::fflush(stdout);
}

void BM_RingOpenALProcess(benchmark::State& state) {
    const std::string n = std::to_string(state.range(0));
    const std::string wav = (scratch() / ("openal-" + n + ".wav")).string();
    for (auto _ : state) {
        report_child(state, child_cpu_seconds({self_path, "--openal-ring", n, wav}), "the OpenAL Soft ring program failed");
    }
    // Runs after each repetition, so the next one writes a new file.
    std::filesystem::remove(wav);
}

void BM_RingRenderProcess(benchmark::State& state) {
    const int sources = static_cast<int>(state.range(0));
    // Goes into both the command line and the WAV's name, so the two laws write separate files.
    const std::string law = state.range(1) == 0 ? "linear" : "sinc";
    const std::filesystem::path scene = scratch() / ("ring-" + std::to_string(sources) + ".json");
    if (!std::filesystem::exists(scene)) std::ofstream(scene) << ring::scene_json(sources);
    const std::string wav = (scratch() / ("render-" + std::to_string(sources) + "-" + law + ".wav")).string();
    for (auto _ : state) {
        report_child(state,
                     child_cpu_seconds({Z3D_RENDER_PATH, scene.string(), "-o", wav, "--resampler", law, "--provider", Z3D_MODULE_PATH}),
                     "z3d-render failed on the ring scene");
    }
    std::filesystem::remove(wav);
}

// Every run is one 60 s render; three of them, the median counts.
#define RING(bench) BENCHMARK(bench)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)

// The macro's settings become part of the benchmark's name, as in
// BM_RingOpenAL/16/0/iterations:1/repeats:3/manual_time. main looks results up by those names, so
// a change to the iterations, repetitions or arguments has to be made there too.
RING(BM_RingOpenAL)->Args({16, 0})->Args({16, 1})->Args({64, 0})->Args({64, 1});
RING(BM_RingHost)->Args({16, 0})->Args({16, 1})->Args({64, 0})->Args({64, 1});
RING(BM_RingOpenALProcess)->Arg(16)->Arg(64);
RING(BM_RingRenderProcess)->Args({16, 0})->Args({16, 1})->Args({64, 0})->Args({64, 1});
// Does without RING because it repeats by itself: with three repetitions each figure would be
// stored and printed three times.
BENCHMARK(BM_RingPairs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Args({16, 0})->Args({64, 0})->Args({16, 1})->Args({64, 1});

// The child of BM_RingOpenALProcess and BM_RingPairs: the ring through
// OpenAL Soft into a WAV, with its default resampler or (best_sinc) its
// 23rd-order sinc.
int openal_ring_program(int sources, const char* path, bool best_sinc) {
    // libsndfile wants the format filled in before a file is opened for writing. It matches the
    // stereo 16-bit blocks of openal_ring, which are written as they come.
    SF_INFO info{};
    info.samplerate = ring::kOutputRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* wav = sf_open(path, SFM_WRITE, &info);
    if (!wav) {
        // There is no handle after a failed open, so the reason is asked for with a null one.
        std::fprintf(stderr, "%s: %s\n", path, sf_strerror(nullptr));
        return 1;
    }
    const std::string error = openal_ring(sources, wav, best_sinc);
    // sf_close stands first so that it runs even when the rendering failed. The exit status of 1
    // is how the parent learns of a failure.
    if (sf_close(wav) != 0 || !error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The link is resolved to a real path here, since in another process /proc/self/exe would mean
    // that process's own program.
    self_path = std::filesystem::canonical("/proc/self/exe").string();
    // Tested before the benchmark library sees the arguments, which would otherwise be reported as
    // unrecognized. "--openal-ring 16 out.wav" makes argc 4 and the default resampler, a further
    // "--sinc" makes it 5. The child returns from here and runs no benchmarks.
    if ((argc == 4 || (argc == 5 && std::strcmp(argv[4], "--sinc") == 0)) && std::strcmp(argv[1], "--openal-ring") == 0)
        return openal_ring_program(std::atoi(argv[2]), argv[3], argc == 5);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    z3d_bench::RatioReporter reporter("CPU time against OpenAL Soft on the ring scene (same run, medians of 3; the bars are on the "
                                       "alternated pairs below)");
    for (const char* n : {"16", "64"}) {
        for (const auto& [law, arg] : {std::pair{"linear", "0"}, std::pair{"sinc", "1"}}) {
            // Both laws are set against OpenAL Soft's default resampler (the /0 in the second
            // name), so the sinc line compares a dearer law with the peer's default. The
            // like-for-like sinc line follows after the inner loop.
            reporter.ratio(std::string("in process, ") + law + ", " + n + " sources",
                           std::string("BM_RingHost/") + n + "/" + arg + "/iterations:1/repeats:3/manual_time",
                           std::string("BM_RingOpenAL/") + n + "/0/iterations:1/repeats:3/manual_time");
            reporter.ratio(std::string("whole process (z3d-render), ") + law + ", " + n + " sources",
                           std::string("BM_RingRenderProcess/") + n + "/" + arg + "/iterations:1/repeats:3/manual_time",
                           std::string("BM_RingOpenALProcess/") + n + "/iterations:1/repeats:3/manual_time");
        }
        reporter.ratio(std::string("in process, sinc against OpenAL Soft's 23rd-order sinc, ") + n + " sources",
                       std::string("BM_RingHost/") + n + "/1/iterations:1/repeats:3/manual_time",
                       std::string("BM_RingOpenAL/") + n + "/1/iterations:1/repeats:3/manual_time");
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Comes after the runs, which fill the list, and so lands below the reporter's table.
    print_pair_figures();
    benchmark::Shutdown();
    std::error_code ignored;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // spoil a finished run.
    std::filesystem::remove_all(scratch(), ignored);
    return 0;
}
