// A clean module and host for each foundation test: the pool at its load
// values, the provider globals at theirs, and a fresh recording host.
#ifndef Z3D_FOUNDATION_FIXTURE_H
#define Z3D_FOUNDATION_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>

#include "provider/provider_state.h"
#include "recording_host.h"
#include "samples/sample3d.h"

namespace foundation {

inline void reset_module(const rec::Script& script = rec::Script{}) {
    rec::reset(script);
    for (Sample3D& record : sample_pool.records) {
        record = Sample3D{};
    }
    sample_pool.sample_count = -1;
    sample_pool.max_samples = 16;
    rear_advance = 0;
    startup_count = 0;
    std::memset(error_text, 0, sizeof error_text);
    active = 0;
    driver = 0;
    stream_timer = 0;
    auto_update_timer = 0;
    provider_handle = 0;
}

class Foundation : public ::testing::Test {
protected:
    void SetUp() override { reset_module(); }
    void TearDown() override { rec::expect_unlocked("end of test"); }
};

} // namespace foundation

#endif // Z3D_FOUNDATION_FIXTURE_H
