// z3d-render --play against the offline render of the same ring scene: the
// process's CPU per second of audio, live through SDL's dummy driver (no
// device) and offline, and the live run's wakeups (voluntary context
// switches) per second, of every thread and of each. Live and offline runs
// alternate; the medians are printed with their ratio. Beside them: the live
// path played back to back by a card without a clock (what the live code
// itself costs, before any sleep), the same paced by a plain sleep on the
// calling thread (what SDL adds), and the floor: what a thread costs that
// does nothing but wake as often as the live run's threads did (on a
// virtual machine each wakeup costs tens of microseconds), and the ratio
// with that floor taken off.
//
//   bench_play              4 s scenes, 3 alternations
//   bench_play --long       20 s scenes, 5 alternations
#include <dirent.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ring_scene.h"
#include "live.h"
#include "player.h"
#include "scene.h"

namespace {

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

long voluntary_switches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

struct ThreadUse {
    long switches = 0;    // voluntary context switches
    double cpu_ms = 0.0;  // time on a CPU
};

// Voluntary context switches and CPU time of each thread of this process,
// by name (the threads of one name summed), read from /proc.
std::map<std::string, ThreadUse> use_by_thread() {
    std::map<std::string, ThreadUse> out;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return out;
    while (const dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out[name].switches += std::atol(line.c_str() + 24);
        }
        double on_cpu_ns = 0.0;
        std::ifstream(dir + "/schedstat") >> on_cpu_ns;
        out[name].cpu_ms += on_cpu_ns * 1e-6;
    }
    closedir(tasks);
    return out;
}

struct Run {
    double cpu_ms_per_s = 0;
    double wakeups_per_s = 0;
    // Wakeups and CPU ms per second of audio; "(ended)": threads gone by the end.
    std::map<std::string, std::pair<double, double>> by_thread;
};

Run play(const render::Scene& scene, softhost::Resampling law, render::LiveDevice* card) {
    render::PlayOptions options;
    options.provider = Z3D_MODULE_PATH;
    options.resampling = law;
    options.live = card;
    const std::map<std::string, ThreadUse> threads0 = use_by_thread();
    const double cpu0 = process_cpu_seconds();
    const long switches0 = voluntary_switches();
    const render::Rendered r = render::play_scene(scene, options);
    Run run;
    run.cpu_ms_per_s = (process_cpu_seconds() - cpu0) * 1000.0 / r.duration();
    const long all = voluntary_switches() - switches0;
    run.wakeups_per_s = static_cast<double>(all) / r.duration();
    long seen = 0;
    double seen_cpu = 0.0;
    for (const auto& [name, u] : use_by_thread()) {
        const auto before = threads0.find(name);
        const ThreadUse b = before == threads0.end() ? ThreadUse{} : before->second;
        const long d = u.switches - b.switches;
        seen += d;
        seen_cpu += u.cpu_ms - b.cpu_ms;
        if (d > 0) run.by_thread[name] = {static_cast<double>(d) / r.duration(), (u.cpu_ms - b.cpu_ms) / r.duration()};
    }
    if (all > seen)
        run.by_thread["(ended)"] = {static_cast<double>(all - seen) / r.duration(),
                                    run.cpu_ms_per_s - seen_cpu / r.duration()};
    return run;
}

// CPU ms per second of a thread that only sleeps and wakes `per_second`
// times a second, for `seconds`.
double wake_floor(double per_second, double seconds) {
    if (per_second <= 0) return 0;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / per_second));
    const int wakes = static_cast<int>(per_second * seconds);
    const double cpu0 = process_cpu_seconds();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < wakes; ++i) {
        next += period;
        std::this_thread::sleep_until(next);
    }
    return (process_cpu_seconds() - cpu0) * 1000.0 / seconds;
}

// The live path without a clock: blocks of the card's size pulled back to
// back on the calling thread, the audio dropped.
class UnclockedCard : public render::LiveDevice {
public:
    explicit UnclockedCard(size_t block) : block_(block) {}
    size_t block_frames() const override { return block_; }
    void queue(const int16_t*, size_t) override {}

private:
    size_t block_;
};

// The live path paced by a plain sleep instead of SDL: a block, then a sleep
// until it has played, on the calling thread. Against SDL's dummy driver it
// shows what SDL's thread adds to the wakeups themselves.
class SleepingCard : public render::LiveDevice {
public:
    SleepingCard(size_t block, int rate) : block_(block), rate_(rate) {}
    size_t block_frames() const override { return block_; }
    void queue(const int16_t*, size_t frames) override { frames_ += frames; }
    void play(const Produce& produce, const Idle&) override {
        frames_ = 0;
        const auto start = std::chrono::steady_clock::now();
        while (produce()) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(static_cast<double>(frames_) / rate_)));
        }
    }

private:
    size_t block_;
    int rate_;
    uint64_t frames_ = 0;
};

std::string per_thread(const std::vector<Run>& runs) {
    std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> all;
    for (const Run& r : runs) {
        for (const auto& [name, use] : r.by_thread) {
            all[name].first.push_back(use.first);
            all[name].second.push_back(use.second);
        }
    }
    std::ostringstream out;
    for (auto& [name, use] : all) {
        use.first.resize(runs.size(), 0.0);
        use.second.resize(runs.size(), 0.0);
        char text[128];
        std::snprintf(text, sizeof text, "%s%s %.1f/s %.2f ms/s", out.tellp() > 0 ? ", " : "", name.c_str(),
                      median(use.first), median(use.second));
        out << text;
    }
    return out.str();
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 4.0;
    int rounds = 3;
    double latency = render::DEFAULT_LATENCY_MS;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--long") == 0) {
            seconds = 20.0;
            rounds = 5;
        } else if (std::strcmp(argv[i], "--latency") == 0 && i + 1 < argc) {
            latency = std::atof(argv[++i]);
        } else if (std::strncmp(argv[i], "--benchmark_", 12) != 0) {
            std::fprintf(stderr, "usage: bench_play [--long] [--latency MS]\n");
            return 2;
        }
    }
    // No device: SDL's dummy driver plays at the clock.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    const size_t block = render::live_block_frames(latency, ring::kOutputRate);
    std::string error;
    std::unique_ptr<render::LiveOutput> card = render::LiveOutput::open(ring::kOutputRate, block, error);
    if (!card) {
        std::fprintf(stderr, "bench_play: %s\n", error.c_str());
        return 1;
    }
    std::printf("ring scene, %.0f s, %d alternations; live through SDL '%s' in blocks of %zu frames (--latency %.0f)\n",
                seconds, rounds, card->driver().c_str(), card->block_frames(), latency);
    UnclockedCard unclocked(card->block_frames());
    SleepingCard sleeping(card->block_frames(), ring::kOutputRate);
    std::printf("%7s %7s %17s %15s %14s %14s %7s %14s %15s %12s\n", "sources", "law", "offline CPU ms/s", "unclocked ms/s",
                "sleeping ms/s", "live CPU ms/s", "ratio", "live wakeups/s", "wake floor ms/s", "ratio above");
    std::vector<std::string> threads;
    for (int sources : {16, 64}) {
        render::Scene scene = render::parse_scene(ring::scene_json(sources), "ring.json", ".");
        render::load_sounds(scene);
        scene.duration = seconds;
        for (auto [law, name] : {std::pair{softhost::Resampling::sinc, "sinc"}, std::pair{softhost::Resampling::linear, "linear"}}) {
            std::vector<double> offline, unclocked_cpu, sleeping_cpu, live, wakeups;
            std::vector<Run> live_runs;
            for (int k = 0; k < rounds; ++k) {
                offline.push_back(play(scene, law, nullptr).cpu_ms_per_s);
                unclocked_cpu.push_back(play(scene, law, &unclocked).cpu_ms_per_s);
                sleeping_cpu.push_back(play(scene, law, &sleeping).cpu_ms_per_s);
                const Run r = play(scene, law, card.get());
                live.push_back(r.cpu_ms_per_s);
                wakeups.push_back(r.wakeups_per_s);
                live_runs.push_back(r);
            }
            const double off = median(offline), on = median(live);
            const double floor = wake_floor(median(wakeups), 2.0);
            std::printf("%7d %7s %17.2f %15.2f %14.2f %14.2f %6.2fx %14.1f %15.2f %11.2fx\n", sources, name, off,
                        median(unclocked_cpu), median(sleeping_cpu), on, off > 0 ? on / off : 0.0, median(wakeups), floor,
                        off > 0 ? (on - floor) / off : 0.0);
            threads.push_back(std::to_string(sources) + " " + name + ": " + per_thread(live_runs));
        }
    }
    // SDL's thread on its own: the device open but paused still wakes once
    // per block (the dummy driver sleeps a block's time between pulls).
    {
        const std::map<std::string, ThreadUse> before = use_by_thread();
        const double cpu0 = process_cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double cpu = (process_cpu_seconds() - cpu0) * 1000.0 / 2.0;
        long wakes = 0;
        for (const auto& [name, u] : use_by_thread()) {
            const auto b = before.find(name);
            wakes += u.switches - (b == before.end() ? 0 : b->second.switches);
        }
        std::printf("the card alone (paused, nothing rendered): %.2f ms/s of CPU, %.1f wakeups/s, %.1f us a wakeup\n", cpu,
                    wakes / 2.0, wakes > 0 ? cpu * 2000.0 / static_cast<double>(wakes) : 0.0);
    }
    std::printf("live wakeups and CPU per second of audio by thread (medians):\n");
    for (const std::string& t : threads) std::printf("  %s\n", t.c_str());
    return 0;
}
