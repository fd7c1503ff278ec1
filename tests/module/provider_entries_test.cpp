// Provider entries: attributes, preferences, start-up and shut-down. None of
// them may reach the host.
#include <gtest/gtest.h>

#include <cstring>

#include "module_fixture.h"
#include "provider/provider_state.h"

namespace module_test {
namespace {

// Takes the value by copy so that literals can be passed to an entry that wants an address.
int32_t set_preference(int32_t token, int32_t value) { return Z3D_set_provider_preference(token, &value); }

TEST_F(ModuleTest, AttributesAtLoad) {
    EXPECT_EQ(PROVIDER_query_attribute(TOKEN_MAX_SAMPLES), 16);
    EXPECT_EQ(PROVIDER_query_attribute(TOKEN_REAR_ADVANCE), 0);
    EXPECT_EQ(PROVIDER_query_attribute(TOKEN_VERSION), 257);
    // The name comes back as a pointer inside the integer result; an unknown token would give 0,
    // which the null check catches before the text is compared.
    const auto* name = reinterpret_cast<const char*>(PROVIDER_query_attribute(TOKEN_NAME));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "Dolby Surround");
    EXPECT_EQ(PROVIDER_query_attribute(5), 0);
    EXPECT_EQ(PROVIDER_query_attribute(TOKEN_DECAY_TIME), 0) << "a sample token is no provider token";
    EXPECT_EQ(Z3D_error(), nullptr);
    EXPECT_TRUE(rec::calls().empty());
}

TEST_F(ModuleTest, MaximumSamplesStoresAtMost64AndNoLowerBound) {
    struct Case {
        int32_t value;
        int32_t stored;
    };
    // Only the upper side is limited: 100 and 65 become 64, while 0 and -5 are stored as given.
    // The -1 returned here accompanies a successful store, so it is not a sign of failure.
    for (const Case c : {Case{100, 64}, Case{65, 64}, Case{64, 64}, Case{10, 10}, Case{0, 0}, Case{-5, -5}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(set_preference(TOKEN_MAX_SAMPLES, c.value), -1);
        EXPECT_EQ(sample_pool.max_samples, c.stored);
        EXPECT_EQ(PROVIDER_query_attribute(TOKEN_MAX_SAMPLES), c.stored);
    }
    EXPECT_TRUE(rec::calls().empty());
}

TEST_F(ModuleTest, MaximumSamplesReadsTheCountOnceActivated) {
    rec::Script script;
    // Each pair takes two host samples, so 20 free ones give 10 pairs although 16 are wanted. That
    // count is what the query reports from then on, even after switching off and after a new
    // preference of 32.
    script.free_2d_samples = 20;
    reset_module(script);
    activate_with(16);
    EXPECT_EQ(PROVIDER_query_attribute(TOKEN_MAX_SAMPLES), 10);
    ASSERT_EQ(Z3D_activate(0), Z3D_OK);
    EXPECT_EQ(PROVIDER_query_attribute(TOKEN_MAX_SAMPLES), 10);
    set_preference(TOKEN_MAX_SAMPLES, 32);
    EXPECT_EQ(PROVIDER_query_attribute(TOKEN_MAX_SAMPLES), 10);
}

TEST_F(ModuleTest, RearAdvanceReturnsThePreviousValue) {
    EXPECT_EQ(set_preference(TOKEN_REAR_ADVANCE, 12), 0);
    EXPECT_EQ(PROVIDER_query_attribute(TOKEN_REAR_ADVANCE), 12);
    activate_with(1);
    // The 12 stored before is gone: activation overwrote it, so the previous value returned is 32.
    EXPECT_EQ(set_preference(TOKEN_REAR_ADVANCE, -3), 32) << "activation sets 32";
    EXPECT_EQ(PROVIDER_query_attribute(TOKEN_REAR_ADVANCE), -3);
}

TEST_F(ModuleTest, PreferencesWithoutTokenOrValueChangeNothing) {
    int32_t value = 9;
    EXPECT_EQ(Z3D_set_provider_preference(5, &value), -1);
    EXPECT_EQ(Z3D_set_provider_preference(TOKEN_NAME, &value), -1);
    EXPECT_EQ(Z3D_set_provider_preference(TOKEN_MAX_SAMPLES, nullptr), -1);
    EXPECT_EQ(Z3D_set_provider_preference(TOKEN_REAR_ADVANCE, nullptr), -1);
    EXPECT_EQ(sample_pool.max_samples, 16);
    EXPECT_EQ(rear_advance, 0);
    EXPECT_TRUE(rec::calls().empty());
}

TEST_F(ModuleTest, StartupAndShutdownNestAndKeepTheirMessages) {
    EXPECT_EQ(Z3D_startup(), Z3D_OK);
    EXPECT_EQ(Z3D_error(), nullptr);
    EXPECT_EQ(Z3D_startup(), Z3D_ALREADY);
    ASSERT_NE(Z3D_error(), nullptr);
    EXPECT_STREQ(Z3D_error(), "Already started");
    EXPECT_EQ(startup_count, 2) << "the refused start-up counts too";

    // The count has gone to 1 and 2 and now falls to 1 and 0, so the refused start-up needs a
    // shut-down of its own. The third shut-down is refused and must not take the count below 0.
    EXPECT_EQ(Z3D_shutdown(), Z3D_OK);
    EXPECT_EQ(Z3D_shutdown(), Z3D_OK);
    EXPECT_STREQ(Z3D_error(), "Already started") << "a shut-down leaves the message";
    EXPECT_EQ(Z3D_shutdown(), Z3D_NOT_READY);
    EXPECT_STREQ(Z3D_error(), "Not initialized");
    EXPECT_EQ(startup_count, 0);

    EXPECT_EQ(Z3D_startup(), Z3D_OK);
    EXPECT_EQ(Z3D_error(), nullptr) << "a start-up from 0 clears the message";
    EXPECT_TRUE(rec::calls().empty());
    EXPECT_EQ(active, 0);
}

} // namespace
} // namespace module_test
