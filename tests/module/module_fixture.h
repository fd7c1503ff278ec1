// Shared set-up of the module tests: the module back in its load-time state
// with a fresh recording host, and a few ways to get a sample into a state.
#ifndef Z3D_TESTS_MODULE_FIXTURE_H
#define Z3D_TESTS_MODULE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "recording_host.h"
#include "samples/sample3d.h"
#include "z3d_surround.h"

namespace module_test {

using Calls = std::vector<std::string>;

// docs/abi.md fixes no order of host calls beyond what follows from their
// meaning, so the tests compare what was called (and how often) apart from
// the order, and check the orders a rule fixes one by one.

// The calls sorted: the same multiset of calls, in no particular order.
Calls unordered(Calls calls);
// The position in `calls` of the first (last) call starting with `prefix`,
// or calls.size() (for last: npos) when there is none.
size_t first_of(const Calls& calls, const std::string& prefix);
size_t last_of(const Calls& calls, const std::string& prefix);
// What was called under each hold of VEX_lock() (outermost lock to its
// unlock), each sorted, and each call outside a hold as a run of its own;
// the runs sorted too. The module changes both host
// samples of a 3D sample within one hold so that the mixer, which takes the
// lock between segments, never mixes half a change; which calls share a hold
// is fixed so, their order within it is free.
std::vector<Calls> holds(const Calls& calls);

// Load-time values of every global the module keeps, a fresh host with
// `script`, and the pan table built as the load entry would.
void reset_module(const rec::Script& script = rec::Script{});

// Activates with `max_samples` pairs wanted; expects success.
void activate_with(int32_t max_samples);

// 16-bit (or 8-bit) mono PCM of `bytes` bytes that stays valid for the test run.
SampleDataInfo pcm_info(int32_t bits, uint32_t bytes, int32_t rate = 22050);

// An allocated sample of an active provider, given data; the host's calls so
// far are forgotten.
Sample3D* sample_with_data(int32_t bits = 16, uint32_t bytes = 4096);

Sample3D& slot(int32_t index);

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override { reset_module(); }
    void TearDown() override {
        rec::expect_unlocked("end of test");
        rec::reset(); // gives back the host memory the test left behind
    }
};

} // namespace module_test

#endif // Z3D_TESTS_MODULE_FIXTURE_H
