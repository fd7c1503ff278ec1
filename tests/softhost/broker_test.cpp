// The interface broker: loading a provider, what it registers, reading rows
// and calling routines by name, and unloading.
#include <gtest/gtest.h>

#include "softhost_support.h"

namespace {

// Every test gets its own host with the fake provider freshly loaded, so a changed preference, a
// running timer or an unload in one test can't reach the next. The members initialise in the order
// declared, and that order matters: the host must exist before it can load, and the load must
// finish before the interface can be looked up by name.
class Broker : public ::testing::Test {
protected:
    softhost::Host host;
    uint32_t provider = host.load_provider(SOFTHOST_FAKE_PROVIDER);
    softhost::Interface services = host.interface("Fake services");
};

TEST_F(Broker, KeepsCopiesOfTheRowsRegisteredDuringTheLoad) {
    EXPECT_EQ(host.providers(), std::vector<uint32_t>{provider});
    EXPECT_EQ(services.provider(), provider);
    EXPECT_EQ(services.attribute("Handle"), static_cast<intptr_t>(provider)) << "the handle was known inside dlopen";
    // Fatal, since the checks below index into the rows.
    ASSERT_EQ(services.rows().size(), 9u);
    EXPECT_EQ(services.rows()[2].kind, ENTRY_PREFERENCE);
    EXPECT_EQ(services.rows()[2].name, "Level");
    const softhost::Interface extras = host.interface("Fake extras");
    ASSERT_EQ(extras.rows().size(), 1u);
    EXPECT_EQ(extras.rows()[0].name, "add");
    EXPECT_EQ(softhost::function<int32_t(int32_t, int32_t)>(extras, "add")(2, 3), 5);
    EXPECT_EQ(host.interfaces(provider).size(), 2u);
}

TEST_F(Broker, ReadsAttributesAndSetsPreferencesByRowName) {
    EXPECT_EQ(services.attribute_text("Name"), "Fake provider");
    EXPECT_EQ(services.attribute("Level"), 7);
    // The call returns the value it replaced, 7, and the next read sees the 9.
    EXPECT_EQ(services.set_preference("Level", 9), 7);
    EXPECT_EQ(services.attribute("Level"), 9);
    // The lookup matches on kind as well as name: a preference row is found when an attribute is
    // asked for, but not as a function.
    EXPECT_EQ(services.find("Level", ENTRY_FUNCTION), nullptr);
    EXPECT_NE(services.find("Level", ENTRY_ATTRIBUTE), nullptr);
}

TEST_F(Broker, MissingNamesAreClearErrors) {
    // Each case pairs a call that must throw with the words its message must contain, all of them.
    const std::vector<std::pair<std::function<void()>, std::vector<std::string>>> cases = {
        {[&] { host.interface("Nobody's services"); }, {"Nobody's services"}},
        {[&] { services.function<void()>("Z3D_activate"); }, {"Fake services", "function", "Z3D_activate"}},
        {[&] { services.attribute("Colour"); }, {"Fake services", "attribute", "Colour"}},
        {[&] { services.set_preference("Name", 1); }, {"preference", "Name"}},
        {[&] { services.attribute_text("Level"); }, {"Level", "not a string"}},
        {[&] { host.load_provider("/nonexistent/provider.so"); }, {"/nonexistent/provider.so", "No such file"}},
        {[&] { host.load_provider(SOFTHOST_FAKE_PROVIDER); }, {"already loaded"}},
        {[&] { host.unload_provider(12345); }, {"12345"}},
    };
    for (const auto& [call, words] : cases) {
        try {
            call();
            // Not fatal, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << words[0];
        } catch (const softhost::Error& e) {
            for (const std::string& w : words) EXPECT_NE(std::string(e.what()).find(w), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(host.providers().size(), 1u) << "failed loads leave nothing behind";
}

TEST_F(Broker, UnloadWithdrawsTheInterfacesAndStopsTheProvidersTimers) {
    ASSERT_EQ(services.function<int32_t(uint32_t)>("start_ticking")(100), 1);
    // These 4410 frames bring ten ticks, the count that must stay unchanged after the unload.
    host.render(4410);
    EXPECT_EQ(services.attribute("Ticks"), 10);
    host.unload_provider(provider);
    EXPECT_FALSE(host.find_interface("Fake services"));
    EXPECT_FALSE(host.find_interface("Fake extras"));
    EXPECT_TRUE(host.providers().empty());
    host.render(4410);  // the timer's code is gone: it must not run
    // Read from the host, as the provider's own Ticks attribute went with it; a count above 10
    // would mean the second render still called the timer.
    EXPECT_EQ(host.statistics().timer_calls, 10u);
    EXPECT_NE(host.last_rejection().find("timer"), std::string::npos);
}

TEST_F(Broker, WithdrawsWhatAProviderForgotToWithdraw) {
    services.function<void()>("forget_to_unregister")();
    host.unload_provider(provider);
    EXPECT_FALSE(host.find_interface("Fake services"));
    // The member takes the new handle, while `services` still stands for the withdrawn
    // registration, so the check asks the host again.
    provider = host.load_provider(SOFTHOST_FAKE_PROVIDER);  // loads afresh
    EXPECT_TRUE(host.find_interface("Fake services"));
}

// No provider is loaded here. The HUB calls take no host argument yet are counted by this one, so
// it has to be alive before the first of them.
TEST(BrokerImports, RefuseCallsOutsideALoadAndForUnknownProviders) {
    softhost::Host host;
    EXPECT_EQ(HUB_provider_library_handle(), 0u);
    const InterfaceEntry row{ENTRY_FUNCTION, "x", 0, VALUE_NONE};
    EXPECT_EQ(HUB_register_interface(0x40000099, "Stray", 1, &row), 0);
    EXPECT_EQ(HUB_register_interface(0x40000099, nullptr, 1, &row), 0);
    EXPECT_EQ(HUB_unregister_interface(0x40000099, nullptr, 0, nullptr), 0);
    EXPECT_FALSE(host.find_interface("Stray"));
    // One for the handle query, two for the registrations and one for the withdrawal: each refusal
    // is counted, even where the only sign to the caller is a zero.
    EXPECT_EQ(host.statistics().rejected_calls, 4u);
}

} // namespace
