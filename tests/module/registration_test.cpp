// The load entry: both interface tables row by row, the load and unload
// calls, and the notifications it ignores.
#include <gtest/gtest.h>

#include "module_fixture.h"
#include "provider/provider_state.h"
#include "spatial/mixer.h"

namespace module_test {
namespace {

// One expected table row. The third column holds a token for attributes and preferences and a
// routine's address for functions, so it needs the width of a pointer.
struct Row {
    int32_t kind;
    std::string name;
    intptr_t third;
    int32_t format;
};

// Routine is deduced as the function's own type, so routines with different signatures can share
// the helper; the address is stored as an integer to compare with the token field.
template <class Routine>
Row fn(const char* name, Routine* routine) {
    return {ENTRY_FUNCTION, name, reinterpret_cast<intptr_t>(routine), VALUE_NONE};
}

// Order counts, since expect_rows compares by index: 6 attribute and preference rows followed by
// 40 functions make the 46 that the registration call names. The names Z3D_3D_close_listener and
// Z3D_3D_close_object are expected at the same address.
const std::vector<Row>& audio_rows() {
    static const std::vector<Row> rows = {
        {ENTRY_ATTRIBUTE, "Name", TOKEN_NAME, VALUE_STRING},
        {ENTRY_ATTRIBUTE, "Version", TOKEN_VERSION, VALUE_VERSION},
        {ENTRY_ATTRIBUTE, "Maximum supported samples", TOKEN_MAX_SAMPLES, VALUE_INTEGER},
        {ENTRY_PREFERENCE, "Maximum supported samples", TOKEN_MAX_SAMPLES, VALUE_INTEGER},
        {ENTRY_ATTRIBUTE, "Rear advance samples", TOKEN_REAR_ADVANCE, VALUE_INTEGER},
        {ENTRY_PREFERENCE, "Rear advance samples", TOKEN_REAR_ADVANCE, VALUE_INTEGER},
        fn("PROVIDER_query_attribute", PROVIDER_query_attribute),
        fn("Z3D_startup", Z3D_startup),
        fn("Z3D_error", Z3D_error),
        fn("Z3D_shutdown", Z3D_shutdown),
        fn("Z3D_set_provider_preference", Z3D_set_provider_preference),
        fn("Z3D_activate", Z3D_activate),
        fn("Z3D_allocate_3D_sample_handle", Z3D_allocate_3D_sample_handle),
        fn("Z3D_release_3D_sample_handle", Z3D_release_3D_sample_handle),
        fn("Z3D_start_3D_sample", Z3D_start_3D_sample),
        fn("Z3D_stop_3D_sample", Z3D_stop_3D_sample),
        fn("Z3D_resume_3D_sample", Z3D_resume_3D_sample),
        fn("Z3D_end_3D_sample", Z3D_end_3D_sample),
        fn("Z3D_set_3D_sample_data", Z3D_set_3D_sample_data),
        fn("Z3D_set_3D_sample_volume", Z3D_set_3D_sample_volume),
        fn("Z3D_set_3D_sample_playback_rate", Z3D_set_3D_sample_playback_rate),
        fn("Z3D_set_3D_sample_offset", Z3D_set_3D_sample_offset),
        fn("Z3D_set_3D_sample_loop_count", Z3D_set_3D_sample_loop_count),
        fn("Z3D_set_3D_sample_loop_block", Z3D_set_3D_sample_loop_block),
        fn("Z3D_3D_sample_status", Z3D_3D_sample_status),
        fn("Z3D_3D_sample_volume", Z3D_3D_sample_volume),
        fn("Z3D_3D_sample_playback_rate", Z3D_3D_sample_playback_rate),
        fn("Z3D_3D_sample_offset", Z3D_3D_sample_offset),
        fn("Z3D_3D_sample_length", Z3D_3D_sample_length),
        fn("Z3D_3D_sample_loop_count", Z3D_3D_sample_loop_count),
        fn("Z3D_set_3D_sample_distances", Z3D_set_3D_sample_distances),
        fn("Z3D_3D_sample_distances", Z3D_3D_sample_distances),
        fn("Z3D_active_3D_sample_count", Z3D_active_3D_sample_count),
        fn("Z3D_3D_open_listener", Z3D_3D_open_listener),
        fn("Z3D_3D_close_listener", Z3D_3D_close_listener),
        fn("Z3D_3D_open_object", Z3D_3D_open_object),
        fn("Z3D_3D_close_object", Z3D_3D_close_listener),
        fn("Z3D_set_3D_position", Z3D_set_3D_position),
        fn("Z3D_set_3D_velocity", Z3D_set_3D_velocity),
        fn("Z3D_set_3D_velocity_vector", Z3D_set_3D_velocity_vector),
        fn("Z3D_set_3D_orientation", Z3D_set_3D_orientation),
        fn("Z3D_3D_position", Z3D_3D_position),
        fn("Z3D_3D_velocity", Z3D_3D_velocity),
        fn("Z3D_3D_orientation", Z3D_3D_orientation),
        fn("Z3D_3D_update_position", Z3D_3D_update_position),
        fn("Z3D_3D_auto_update_position", Z3D_3D_auto_update_position),
    };
    return rows;
}

// Six reverb rows and two functions give the 8 of the second registration. Here the attributes
// come before the preferences, while the audio table puts each preference right after its
// attribute.
const std::vector<Row>& sample_rows() {
    static const std::vector<Row> rows = {
        {ENTRY_ATTRIBUTE, "Reflect time", TOKEN_REFLECT_TIME, VALUE_FLOAT},
        {ENTRY_ATTRIBUTE, "Effect volume", TOKEN_EFFECT_VOLUME, VALUE_FLOAT},
        {ENTRY_ATTRIBUTE, "Decay time", TOKEN_DECAY_TIME, VALUE_FLOAT},
        {ENTRY_PREFERENCE, "Reflect time", TOKEN_REFLECT_TIME, VALUE_FLOAT},
        {ENTRY_PREFERENCE, "Effect volume", TOKEN_EFFECT_VOLUME, VALUE_FLOAT},
        {ENTRY_PREFERENCE, "Decay time", TOKEN_DECAY_TIME, VALUE_FLOAT},
        fn("Z3D_3D_sample_query_attribute", Z3D_3D_sample_query_attribute),
        fn("Z3D_3D_set_sample_preference", Z3D_3D_set_sample_preference),
    };
    return rows;
}

void expect_rows(const rec::Interface& iface, const std::vector<Row>& expected) {
    // A size mismatch has to stop here, because the loop indexes both lists up to the expected
    // size. ASSERT returns from this helper only, so the caller goes on to its next check.
    ASSERT_EQ(iface.rows.size(), expected.size()) << iface.name;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << iface.name << " row " << i);
        const InterfaceEntry& row = iface.rows[i];
        EXPECT_EQ(row.kind, expected[i].kind);
        // Building a std::string from a null pointer is undefined, so the name is tested first.
        ASSERT_NE(row.name, nullptr);
        EXPECT_EQ(std::string(row.name), expected[i].name);
        EXPECT_EQ(row.token, expected[i].third);
        EXPECT_EQ(row.value_format, expected[i].format);
    }
}

TEST_F(ModuleTest, LoadBuildsThePanTableAndRegistersBothTables) {
    // The fixture has already built the table; clearing it makes the two values checked below
    // prove that the load entry built it again.
    for (uint8_t& entry : pan_table) {
        entry = 0;
    }
    rec::set_provider_handle(1234);
    // Reason 1 is the Windows process attach notification, and a result of 1 reports success.
    EXPECT_EQ(DllMain(nullptr, 1, nullptr), 1);

    EXPECT_EQ(pan_table[1024], 63);
    EXPECT_EQ(pan_table[2048], 127);
    EXPECT_EQ(provider_handle, 1234u);
    const Calls calls = rec::calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "HUB_provider_library_handle()");
    // Each log line is compared up to the p that begins the table's address, since that address is
    // not fixed. rfind from position 0 returns 0 when the line starts with the given text.
    EXPECT_EQ(calls[1].rfind("HUB_register_interface(1234, \"Quarn 3D audio services\", 46, p", 0), 0u) << calls[1];
    EXPECT_EQ(calls[2].rfind("HUB_register_interface(1234, \"Quarn 3D sample services\", 8, p", 0), 0u) << calls[2];

    const std::vector<rec::Interface> registered = rec::interfaces();
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(registered[0].name, "Quarn 3D audio services");
    EXPECT_EQ(registered[1].name, "Quarn 3D sample services");
    expect_rows(registered[0], audio_rows());
    expect_rows(registered[1], sample_rows());
}

TEST_F(ModuleTest, ThreadNotificationsDoNothing) {
    // 2 and 3 are thread attach and thread detach; 99 is a value Windows does not define.
    for (uint32_t reason : {2u, 3u, 99u}) {
        EXPECT_EQ(DllMain(nullptr, reason, nullptr), 1);
    }
    EXPECT_TRUE(rec::calls().empty());
}

TEST_F(ModuleTest, UnloadWithdrawsBothInterfacesInOneCall) {
    rec::set_provider_handle(55);
    DllMain(nullptr, 1, nullptr);
    rec::clear_calls();
    EXPECT_EQ(DllMain(nullptr, 0, nullptr), 1);
    // One call with null pointers and a count of 0 is enough: the host's list of interfaces is
    // empty afterwards.
    EXPECT_EQ(rec::calls(), Calls{"HUB_unregister_interface(55, p0, 0, p0)"});
    EXPECT_TRUE(rec::interfaces().empty());
}

// Running timers would call into unmapped code after the unload, so an
// active provider is switched off before the interfaces are withdrawn.
TEST_F(ModuleTest, UnloadWhileActiveDeactivatesFirst) {
    DllMain(nullptr, 1, nullptr);
    // The load leaves the provider inactive, so this helper activates two pairs, and the unload
    // then has timers, host samples and memory to give back.
    Sample3D* sample = sample_with_data(16, 4096);
    Z3D_start_3D_sample(sample);
    rec::clear_calls();

    EXPECT_EQ(DllMain(nullptr, 0, nullptr), 1);

    const Calls calls = rec::calls();
    ASSERT_FALSE(calls.empty());
    // The timer stop must come first and the withdrawal last, after the host samples and blocks
    // counted below have been given back.
    EXPECT_EQ(calls.front(), "VEX_stop_timer(1)");
    // No handle was set in this test, so 77 is the one the recording host hands out after a reset.
    EXPECT_EQ(calls.back(), "HUB_unregister_interface(77, p0, 0, p0)");
    EXPECT_EQ(rec::unregister_calls(), 1);
    EXPECT_EQ(active, 0);
    EXPECT_TRUE(rec::timer(1).released);
    EXPECT_TRUE(rec::timer(2).released);
    EXPECT_EQ(rec::samples_held(), 0);
    EXPECT_EQ(rec::blocks_held(), 0);
}

} // namespace
} // namespace module_test
