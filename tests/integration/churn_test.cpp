// Load, activate, play, deactivate and unload the module over and over in
// the software host. Under the asan preset it makes 1000 rounds and the leak
// checker sees every allocation at exit; everywhere, the process's mappings
// and open descriptors do not grow from round to round, and each dlclose
// really takes the module out of the process.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "softhost/softhost.h"
#include "softhost_entries.h"

namespace {

using integration::SofthostEntries;

#if defined(__SANITIZE_ADDRESS__)
constexpr int ROUNDS = 1000;
#else
constexpr int ROUNDS = 200;
#endif
// Rounds before the first count: the first loads settle the loader's and
// the allocator's own bookkeeping.
constexpr int WARM_UP = 10;
// A few mappings may come and go with the allocator; one kept per round
// would show as hundreds.
constexpr long SLACK = 8;

long mapping_count() {
    std::ifstream maps("/proc/self/maps");
    long n = 0;
    for (std::string line; std::getline(maps, line);) ++n;
    return n;
}

long descriptor_count() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    long n = 0;
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    return n;
}

bool module_in_process() {
    void* again = dlopen(Z3D_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (again == nullptr) return false;
    dlclose(again);
    return true;
}

TEST(Churn, LoadActivatePlayDeactivateUnloadLeavesNothingBehind) {
    softhost::Host host;
    static const std::vector<int16_t> pcm(4410, 3000);
    const SampleDataInfo info{1, pcm.data(), static_cast<uint32_t>(pcm.size() * 2), 22050, 16, 1};
    long maps_after_warm_up = 0;
    long fds_after_warm_up = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const uint32_t provider = host.load_provider(Z3D_MODULE_PATH);
        {
            const SofthostEntries z3d(host.interface(Z3D_AUDIO_INTERFACE_NAME));
            ASSERT_EQ(z3d.Z3D_activate(1), Z3D_OK) << "round " << round;
            void* s = z3d.Z3D_allocate_3D_sample_handle();
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(z3d.Z3D_set_3D_sample_data(s, &info), 1);
            z3d.Z3D_set_3D_position(s, 5, 0, 5);
            z3d.Z3D_start_3D_sample(s);
            (void)host.render(2048); // a tick or two of both timers
            // Released first: deactivation gives back the buffers of a
            // playing sample before its 2D samples, which the host notes.
            z3d.Z3D_release_3D_sample_handle(s);
            ASSERT_EQ(z3d.Z3D_activate(0), Z3D_OK) << "round " << round;
        }
        host.unload_provider(provider);
        ASSERT_FALSE(module_in_process()) << "round " << round << ": dlclose left the module loaded";
        if (round == WARM_UP) {
            maps_after_warm_up = mapping_count();
            fds_after_warm_up = descriptor_count();
        }
    }
    EXPECT_LE(mapping_count(), maps_after_warm_up + SLACK);
    EXPECT_EQ(descriptor_count(), fds_after_warm_up);
    EXPECT_EQ(host.statistics().rejected_calls, 0u) << host.last_rejection();
    std::printf("churn: %d rounds; mappings %ld after warm-up, %ld at the end; descriptors %ld, %ld\n", ROUNDS,
                maps_after_warm_up, mapping_count(), fds_after_warm_up, descriptor_count());
}

} // namespace
