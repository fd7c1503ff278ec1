/*
 * Brings the module and the recording host to a known state, takes a sample to the point where a
 * test begins, and reduces the host's call log to forms that compare without regard to order. The
 * reset comes first, then activation, then a sample with data, which activates two pairs itself if
 * the provider is inactive. The log helpers work only on the list they are given.
 */
#include "module_fixture.h"

#include <algorithm>

#include "module_state.h"
#include "provider/provider_state.h"

namespace module_test {

namespace {
// Written once: the stream service may read it while a test gives data again.
const uint8_t* pcm_bytes() {
    static const auto* bytes = [] {
        static uint8_t storage[1 << 16];
        for (size_t i = 0; i < sizeof storage; ++i) {
            storage[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        return storage;
    }();
    return bytes;
}
constexpr uint32_t PCM_CAPACITY = 1 << 16;
} // namespace

void reset_module(const rec::Script& script) {
    rec::reset(script);
    z3d_test::reset_module_state();
}

void activate_with(int32_t max_samples) {
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(Z3D_set_provider_preference(TOKEN_MAX_SAMPLES, &max_samples), -1);
    ASSERT_EQ(Z3D_activate(1), Z3D_OK);
}

SampleDataInfo pcm_info(int32_t bits, uint32_t bytes, int32_t rate) {
    return SampleDataInfo{1, pcm_bytes(), bytes < PCM_CAPACITY ? bytes : PCM_CAPACITY, rate, bits, 1};
}

Sample3D* sample_with_data(int32_t bits, uint32_t bytes) {
    if (shared_load(active) == 0) {
        activate_with(2);
    }
    auto* sample = static_cast<Sample3D*>(Z3D_allocate_3D_sample_handle());
    EXPECT_NE(sample, nullptr);
    if (sample == nullptr) {
        return nullptr;
    }
    const SampleDataInfo info = pcm_info(bits, bytes);
    EXPECT_EQ(Z3D_set_3D_sample_data(sample, &info), 1);
    // Drops the set-up's calls so that a test sees only its own.
    rec::clear_calls();
    return sample;
}

Sample3D& slot(int32_t index) { return sample_pool.records[index]; }

Calls unordered(Calls calls) {
    std::sort(calls.begin(), calls.end());
    return calls;
}

size_t first_of(const Calls& calls, const std::string& prefix) {
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].rfind(prefix, 0) == 0) return i;
    return calls.size();
}

size_t last_of(const Calls& calls, const std::string& prefix) {
    // The comparison comes before the decrement, so index 0 is visited and an empty log ends at
    // once.
    for (size_t i = calls.size(); i-- > 0;)
        if (calls[i].rfind(prefix, 0) == 0) return i;
    return std::string::npos;
}

std::vector<Calls> holds(const Calls& calls) {
    std::vector<Calls> runs;
    Calls held;
    int depth = 0;
    for (const std::string& call : calls) {
        if (call == "VEX_lock()") {
            // Nested locks count as one hold: lock, A, lock, B, unlock, unlock gives the single
            // run {A, B}.
            if (depth++ == 0) held.clear();
            continue;
        }
        if (call == "VEX_unlock()" && depth > 0) {
            if (--depth == 0) runs.push_back(unordered(held));
            continue;
        }
        if (depth > 0) held.push_back(call);
        else runs.push_back(Calls{call});
    }
    if (depth > 0) runs.push_back(Calls{"(a hold never released)"});
    std::sort(runs.begin(), runs.end());
    return runs;
}

} // namespace module_test
