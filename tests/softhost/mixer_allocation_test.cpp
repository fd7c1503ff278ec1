// The mixer never allocates: a sample whose rates glide far above the
// output rate (kernels up to 48 x wide, its input moved into a wide buffer)
// is mixed without one call of operator new or malloc's kin on the mixing
// side; what it needs is made where the rates are set. Its own program, so
// that counting every allocation concerns no other test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "softhost_support.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<size_t> allocations{0};
} // namespace

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return ::operator new(size, std::nothrow); }
// These are the allocation functions themselves: free() pairs with the
// malloc() of operator new above, whatever the compiler's check makes of it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

TEST(Mixer, AllocatesNothingAtStepsUpTo48) {
    for (const softhost::Resampling law : {softhost::Resampling::sinc, softhost::Resampling::linear}) {
        SCOPED_TRACE(law == softhost::Resampling::sinc ? "sinc" : "linear");
        softhost::Config config;
        config.output_rate = 8000;
        config.resampling = law;
        softhost::Host host(config);
        const HostSample s = sht::new_sample();
        sht::Feeder feeder(s, sht::stereo_sine(100, 22050, 22050, 20000), 2048 * 49);
        std::vector<int16_t> out(2 * 1024);
        const int32_t rates[] = {22050, 384000, 88200, 250001, 8000, 176400, 384000, 30000};
        size_t during_mix = 0;
        double energy = 0;
        for (int round = 0; round < 32; ++round) {
            VEX_set_sample_playback_rate(s, rates[round % 8]);  // the application side: may allocate
            feeder.pump();
            counting = true;
            host.render(out.data(), 397);  // changes fall anywhere
            counting = false;
            during_mix += allocations.exchange(0);
            for (size_t i = 0; i < 2 * 397; ++i) energy += static_cast<double>(out[i]) * out[i];
        }
        EXPECT_GT(energy, 0.0) << "the sample sounded";
        EXPECT_EQ(during_mix, 0u) << "allocations while mixing";
    }
}

} // namespace
