// The host live, as a game drives it: the real clock, the output thread,
// 2D samples streamed by a timer, and an application thread that moves
// every sample every 10 ms and now and then holds VEX_lock for a long
// batch. The sink plays like a card that starts on its first block and
// plays on at the clock: a block that comes after the card ran dry is late,
// by how long the card had nothing.
//
// Prints, per case: late blocks, the worst lateness, blocks the output
// skipped, stream underruns and the process's CPU per second of audio; then
// the latency table (block x lead against late blocks, idle and under full
// CPU load, at normal priority and with SCHED_FIFO).
//
//   bench_live            a few seconds per case
//   bench_live --long     20 s per case
//   bench_live --seconds S
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/host_api.h"
#include "softhost/softhost.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRate = 44100;
constexpr uint32_t kSoundRate = 22050;
constexpr size_t kHalfFrames = 4096;  // 186 ms of the sound per half

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// One looping noise streamed into a 2D sample from two halves.
class Stream {
public:
    Stream(int seed) : sample_(VEX_allocate_sample_handle(VEX_primary_digital_driver(0))) {
        uint64_t state = static_cast<uint64_t>(seed + 1) * 0x9E3779B97F4A7C15ull;
        source_.resize(2 * kSoundRate);
        for (int16_t& v : source_) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            v = static_cast<int16_t>(static_cast<int64_t>((state * 0x2545F4914F6CDD1Dull) >> 52) - 2048);
        }
        VEX_init_sample(sample_);
        VEX_set_sample_playback_rate(sample_, kSoundRate);
        VEX_set_sample_volume(sample_, 20);
        for (auto& m : memory_) m = static_cast<int16_t*>(VEX_mem_alloc_lock(static_cast<uint32_t>(kHalfFrames * 4)));
    }
    ~Stream() {
        VEX_end_sample(sample_);
        for (auto* m : memory_) VEX_mem_free_lock(m);
        VEX_release_sample_handle(sample_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool ready() const { return sample_ != 0 && memory_[0] && memory_[1]; }
    void pump() {
        for (int32_t half = VEX_sample_buffer_ready(sample_); half >= 0; half = VEX_sample_buffer_ready(sample_)) {
            int16_t* m = memory_[half];
            for (size_t i = 0; i < 2 * kHalfFrames; ++i) {
                m[i] = source_[next_];
                next_ = (next_ + 1) % source_.size();
            }
            VEX_load_sample_buffer(sample_, half, m, static_cast<uint32_t>(kHalfFrames * 4));
        }
    }
    HostSample handle() const { return sample_; }

private:
    HostSample sample_;
    std::vector<int16_t> source_;
    size_t next_ = 0;
    int16_t* memory_[2] = {nullptr, nullptr};
};

std::vector<std::unique_ptr<Stream>>* streams = nullptr;

// The provider's stream timer does its filling under VEX_lock.
void feed_all(uint32_t) {
    VEX_lock();
    for (auto& s : *streams) s->pump();
    VEX_unlock();
}

// The card: starts on its first block, then plays at the clock.
struct Card {
    bool started = false;
    Clock::time_point last{};
    double level = 0;  // frames it holds
    uint64_t blocks = 0;
    uint64_t late = 0;
    double worst = 0;  // s it had nothing before a block came
    void take(size_t frames) {
        const Clock::time_point now = Clock::now();
        if (started) {
            level -= std::chrono::duration<double>(now - last).count() * kRate;
            if (level < 0) {
                ++late;
                worst = std::max(worst, -level / kRate);
                level = 0;
            }
        }
        started = true;
        last = now;
        level += static_cast<double>(frames);
        ++blocks;
    }
};

struct Case {
    int sources;
    size_t block;
    size_t lead;
    int hold_ms;  // once a second; 0: none
    bool fifo;
    bool loaded;
};

struct Result {
    uint64_t blocks = 0, late = 0, skipped = 0, underruns = 0, rejected = 0;
    double worst_ms = 0, cpu_ms_per_s = 0;
    std::string refusal;
};

// CPU hogs in child processes: every core busy at normal priority.
class Hogs {
public:
    explicit Hogs(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
                volatile uint64_t x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Hogs() {
        for (pid_t p : pids_) kill(p, SIGKILL);
        for (pid_t p : pids_) waitpid(p, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

Result run(const Case& c, double seconds) {
    std::unique_ptr<Hogs> hogs;
    if (c.loaded) hogs = std::make_unique<Hogs>(2 * static_cast<int>(std::thread::hardware_concurrency()));
    softhost::Config config;
    config.clock = softhost::Clock::real_time;
    config.resampling = softhost::Resampling::sinc;
    if (c.fifo) config.timer_priority = {softhost::Scheduling::fifo, 20};
    Result r;
    {
        softhost::Host host(config);
        std::vector<std::unique_ptr<Stream>> all;
        for (int i = 0; i < c.sources; ++i) {
            all.push_back(std::make_unique<Stream>(i));
            if (!all.back()->ready()) {
                std::fprintf(stderr, "bench_live: no sample or memory for source %d\n", i);
                std::exit(1);
            }
            all.back()->pump();
        }
        streams = &all;
        const HostTimer timer = VEX_register_timer(feed_all);
        VEX_set_timer_frequency(timer, 30);
        VEX_start_timer(timer);

        Card card;
        softhost::OutputConfig output;
        output.block_frames = c.block;
        output.lead_blocks = c.lead;
        if (c.fifo) output.priority = {softhost::Scheduling::fifo, 20};
        const double cpu0 = process_cpu_seconds();
        host.start_output([&card](const int16_t*, size_t frames) { card.take(frames); }, output);

        // The application: every 10 ms one batch that moves every sample;
        // once a second a batch that holds the lock for hold_ms.
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::thread app([&] {
            pthread_setname_np(pthread_self(), "bench-app");
            int tick = 0;
            for (auto next = start; next < end; next += std::chrono::milliseconds(10), ++tick) {
                std::this_thread::sleep_until(next);
                VEX_lock();
                for (size_t i = 0; i < all.size(); ++i) {
                    const double a = 0.01 * tick + static_cast<double>(i);
                    VEX_set_sample_pan(all[i]->handle(), static_cast<int32_t>(64 + 60 * std::sin(a)));
                    VEX_set_sample_volume(all[i]->handle(), static_cast<int32_t>(20 + 10 * std::cos(a)));
                }
                if (c.hold_ms > 0 && tick % 100 == 50) std::this_thread::sleep_for(std::chrono::milliseconds(c.hold_ms));
                VEX_unlock();
            }
        });
        app.join();
        host.stop_output();
        r.cpu_ms_per_s = (process_cpu_seconds() - cpu0) * 1000.0 / seconds;
        VEX_release_timer_handle(timer);
        const softhost::Statistics st = host.statistics();
        r.blocks = card.blocks;
        r.late = card.late;
        r.worst_ms = card.worst * 1000.0;
        r.skipped = st.skipped_blocks;
        r.underruns = st.underruns;
        r.rejected = st.rejected_calls;
        if (st.rejected_calls > 0) r.refusal = host.last_rejection();
        all.clear();
        streams = nullptr;
    }
    return r;
}

const char* yes(bool b) { return b ? "yes" : "no"; }

} // namespace

int main(int argc, char** argv) {
    double seconds = 3.0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--long") == 0) {
            seconds = 20.0;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strncmp(argv[i], "--benchmark_", 12) != 0) {
            std::fprintf(stderr, "usage: bench_live [--long | --seconds S]\n");
            return 2;
        }
    }
    if (!(seconds >= 1.0 && seconds <= 3600.0)) {
        std::fprintf(stderr, "bench_live: --seconds wants 1 to 3600\n");
        return 2;
    }
    {
        // Whether this process may have SCHED_FIFO at all.
        std::string why;
        std::thread([&] { why = softhost::set_thread_priority({softhost::Scheduling::fifo, 20}); }).join();
        std::printf("SCHED_FIFO level 20: %s\n", why.empty() ? "granted" : why.c_str());
    }
    std::printf("%.0f s per case, %u Hz, sinc; application batch every 10 ms; the card starts on the first block\n\n",
                seconds, kRate);

    std::printf("application holding VEX_lock once a second\n");
    std::printf("%7s %11s %6s %5s %6s %7s %10s %8s %9s %11s\n", "sources", "block x lead", "hold", "fifo", "blocks",
                "late", "worst ms", "skipped", "underruns", "CPU ms/s");
    for (int sources : {16, 64}) {
        for (size_t lead : {4u, 2u}) {
            for (int hold : {50, 200}) {
                const Case c{sources, 256, lead, hold, false, false};
                const Result r = run(c, seconds);
                std::printf("%7d %7zu x %zu %4d ms %5s %6llu %7llu %10.2f %8llu %9llu %11.1f\n", sources, c.block, c.lead,
                            hold, yes(c.fifo), static_cast<unsigned long long>(r.blocks),
                            static_cast<unsigned long long>(r.late), r.worst_ms,
                            static_cast<unsigned long long>(r.skipped), static_cast<unsigned long long>(r.underruns),
                            r.cpu_ms_per_s);
            }
        }
    }

    std::printf("\nlatency table: 16 sources, no long holds; late blocks (worst lateness ms)\n");
    std::printf("%12s %9s %21s %21s %21s\n", "block x lead", "lead ms", "idle", "loaded", "loaded, SCHED_FIFO");
    for (size_t block : {256u, 512u}) {
        for (size_t lead : {1u, 2u, 4u}) {
            char cells[3][64];
            int k = 0;
            for (auto [loaded, fifo] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
                const Result r = run({16, block, lead, 0, fifo, loaded}, seconds);
                std::snprintf(cells[k++], sizeof cells[0], "%llu (%.2f)%s", static_cast<unsigned long long>(r.late),
                              r.worst_ms, r.refusal.empty() ? "" : " refused");
            }
            std::printf("%8zu x %zu %9.1f %21s %21s %21s\n", block, lead, 1000.0 * block * lead / kRate, cells[0], cells[1],
                        cells[2]);
        }
    }
    return 0;
}
