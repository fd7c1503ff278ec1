// A clean module and host for each foundation test: the pool at its load
// values, the provider globals at theirs, and a fresh recording host.
#ifndef Z3D_FOUNDATION_FIXTURE_H
#define Z3D_FOUNDATION_FIXTURE_H

#include <gtest/gtest.h>

#include "module_state.h"
#include "recording_host.h"

namespace foundation {

inline void reset_module(const rec::Script& script = rec::Script{}) {
    rec::reset(script);
    z3d_test::reset_module_state();
}

class Foundation : public ::testing::Test {
protected:
    void SetUp() override { reset_module(); }
    void TearDown() override { rec::expect_unlocked("end of test"); }
};

} // namespace foundation

#endif // Z3D_FOUNDATION_FIXTURE_H
