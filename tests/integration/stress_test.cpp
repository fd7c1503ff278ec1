// Three application threads hammer the module in the software host on its
// real clock, while both timers fire on the host's timer thread and the
// output thread mixes: one moves the samples and the listener and reads the
// vectors back (and touches the reverb settings), one plays with volumes, rates, start, stop, resume, end and
// new data and the reverb settings, one allocates, plays and releases. Under the tsan preset it runs
// about ten seconds and any data race fails the run; everywhere, no reader
// sees a torn vector (every vector is written with three equal components)
// and the host refuses no call of the module (a call on a released 2D sample
// or on freed memory would be refused and counted).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "softhost/softhost.h"
#include "softhost_entries.h"

namespace {

using namespace std::chrono_literals;
using integration::SofthostEntries;

#if defined(__SANITIZE_THREAD__)
constexpr auto DURATION = 10s;
#else
constexpr auto DURATION = 2s;
#endif

constexpr int SHARED_SLOTS = 8;

const std::vector<int16_t>& tone() {
    static const std::vector<int16_t> pcm = [] {
        std::vector<int16_t> v(22050);
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = static_cast<int16_t>(std::lround(12000 * std::sin(0.1256637 * static_cast<double>(i))));
        }
        return v;
    }();
    return pcm;
}

SampleDataInfo tone_info(uint32_t bytes) {
    const uint32_t whole = static_cast<uint32_t>(tone().size() * 2);
    return SampleDataInfo{1, tone().data(), bytes < whole ? bytes : whole, 22050, 16, 1};
}

bool equal(const float v[3]) { return v[0] == v[1] && v[1] == v[2]; }

TEST(Stress, ThreeCallerThreadsWhileTimersFireAndTheOutputMixes) {
    softhost::Config config;
    config.clock = softhost::Clock::real_time;
    softhost::Host host(config);
    const uint32_t provider = host.load_provider(Z3D_MODULE_PATH);
    const SofthostEntries z3d(host.interface(Z3D_AUDIO_INTERFACE_NAME));
    const softhost::Interface sample_services = host.interface(Z3D_SAMPLE_INTERFACE_NAME);
    ASSERT_EQ(z3d.Z3D_activate(1), Z3D_OK) << host.last_error();

    std::atomic<void*> shared[SHARED_SLOTS] = {};
    void* listener = z3d.Z3D_3D_open_listener();
    z3d.Z3D_3D_auto_update_position(listener, 1);

    // The player's own samples: endless loops, auto-updated.
    std::vector<void*> own;
    for (int i = 0; i < 4; ++i) {
        void* s = z3d.Z3D_allocate_3D_sample_handle();
        ASSERT_NE(s, nullptr);
        const SampleDataInfo info = tone_info(44100);
        ASSERT_EQ(z3d.Z3D_set_3D_sample_data(s, &info), 1);
        z3d.Z3D_set_3D_sample_loop_count(s, 0);
        z3d.Z3D_3D_auto_update_position(s, 1);
        z3d.Z3D_start_3D_sample(s);
        own.push_back(s);
        shared[i] = s;
    }

    std::atomic<int64_t> mixed{0};
    host.start_output([&](const int16_t*, size_t frames) { mixed += static_cast<int64_t>(frames); });

    std::atomic<bool> stop{false};
    std::atomic<int64_t> torn{0};
    std::atomic<int64_t> calls{0};

    std::thread mover([&] {
        for (int64_t k = 1; !stop.load(); ++k) {
            const float p = static_cast<float>(k % 400) - 200.0f;
            const float v = static_cast<float>(k % 7) * 0.001f;
            for (int i = 0; i <= SHARED_SLOTS; ++i) {
                void* h = i == SHARED_SLOTS ? listener : shared[i].load();
                if (h == nullptr) continue;
                z3d.Z3D_set_3D_position(h, p, p, p);
                z3d.Z3D_set_3D_velocity_vector(h, v, v, v);
                if (i == SHARED_SLOTS) z3d.Z3D_set_3D_orientation(h, 0, 0, 1, 0, 1, 0);
                float a[3];
                z3d.Z3D_3D_position(h, &a[0], &a[1], &a[2]);
                if (!equal(a)) ++torn;
                z3d.Z3D_3D_velocity(h, &a[0], &a[1], &a[2]);
                if (!equal(a)) ++torn;
                calls += 6;
                // Reverb settings of samples that the other threads reset
                // (new data, allocation) and set.
                if (i != SHARED_SLOTS && k % 16 == 0) {
                    (void)sample_services.sample_attribute(h, "Reflect time");
                    sample_services.set_sample_preference(h, "Effect volume", 0.25f);
                    calls += 2;
                }
            }
        }
    });

    std::thread player([&] {
        for (int64_t k = 0; !stop.load(); ++k) {
            void* s = own[static_cast<size_t>(k) % own.size()];
            z3d.Z3D_set_3D_sample_volume(s, static_cast<int32_t>(k % 128));
            z3d.Z3D_set_3D_sample_playback_rate(s, 11025 + static_cast<int32_t>(k % 4) * 11025);
            switch (k % 6) {
            case 0: z3d.Z3D_stop_3D_sample(s); break;
            case 1: z3d.Z3D_resume_3D_sample(s); break;
            case 2: z3d.Z3D_start_3D_sample(s); break;
            case 3: z3d.Z3D_end_3D_sample(s); break;
            case 4: {
                const SampleDataInfo info = tone_info(4000 + static_cast<uint32_t>(k % 5) * 8000);
                z3d.Z3D_set_3D_sample_data(s, &info);
                z3d.Z3D_set_3D_sample_loop_count(s, 0);
                z3d.Z3D_3D_auto_update_position(s, 1);
                break;
            }
            default: z3d.Z3D_start_3D_sample(s); break;
            }
            (void)z3d.Z3D_3D_sample_status(s);
            // The reverb settings of a sample that another thread moves and
            // that the mover's listener changes spatialize.
            static const char* const reverb[] = {"Effect volume", "Reflect time", "Decay time"};
            sample_services.set_sample_preference(s, reverb[k % 3], 0.1f + 0.1f * static_cast<float>(k % 5));
            (void)sample_services.sample_attribute(s, reverb[(k + 1) % 3]);
            calls += 6;
            std::this_thread::sleep_for(100us);
        }
    });

    std::thread churner([&] {
        for (int64_t k = 0; !stop.load(); ++k) {
            const int slot = 4 + static_cast<int>(k % (SHARED_SLOTS - 4));
            if (void* old = shared[slot].exchange(nullptr)) {
                z3d.Z3D_release_3D_sample_handle(old);
            }
            void* s = z3d.Z3D_allocate_3D_sample_handle();
            if (s != nullptr) {
                const SampleDataInfo info = tone_info(8000);
                z3d.Z3D_set_3D_sample_data(s, &info);
                z3d.Z3D_start_3D_sample(s);
                shared[slot] = s;
            }
            calls += 4;
            std::this_thread::sleep_for(200us);
        }
    });

    std::this_thread::sleep_for(DURATION);
    stop = true;
    mover.join();
    player.join();
    churner.join();
    host.stop_output();

    // Released first: deactivation gives back the buffers of playing samples
    // before their 2D samples, which the host notes as a dropped half.
    for (void* s : own) z3d.Z3D_release_3D_sample_handle(s);
    for (std::atomic<void*>& s : shared) z3d.Z3D_release_3D_sample_handle(s.load());
    EXPECT_EQ(z3d.Z3D_activate(0), Z3D_OK);
    host.unload_provider(provider);

    const softhost::Statistics stats = host.statistics();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(stats.rejected_calls, 0u) << host.last_rejection();
    EXPECT_GT(stats.timer_calls, 10u);
    EXPECT_GT(mixed.load(), 0);
    std::printf("stress: %lld entry calls, %llu timer ticks, %lld frames mixed in %lld s\n",
                static_cast<long long>(calls.load()), static_cast<unsigned long long>(stats.timer_calls),
                static_cast<long long>(mixed.load()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(DURATION).count()));
}

} // namespace
