// A small provider for the broker's tests. It registers from its load
// notification, out of storage that it overwrites as soon as the broker has
// returned, can start a timer of its own, and withdraws its interfaces at
// unload unless told to forget.
#include <cstring>

#include "host/host_api.h"

namespace {

HostProvider provider = 0;
int32_t level = 7;
int32_t ticks = 0;
bool forget = false;

intptr_t query(int32_t token) {
    switch (token) {
    case 1: return reinterpret_cast<intptr_t>("Fake provider");
    case 2: return level;
    case 3: return ticks;
    case 4: return static_cast<intptr_t>(provider);
    default: return 0;
    }
}

int32_t set_preference(int32_t token, const void* value) {
    if (token != 2) return -1;
    const int32_t previous = level;
    std::memcpy(&level, value, sizeof level);
    return previous;
}

void tick(uint32_t) { ++ticks; }

int32_t start_ticking(uint32_t hertz) {
    const HostTimer t = VEX_register_timer(tick);
    VEX_set_timer_frequency(t, hertz);
    VEX_start_timer(t);
    return t != 0;
}

void forget_to_unregister() { forget = true; }

int32_t add(int32_t a, int32_t b) { return a + b; }

template <class F>
intptr_t address(F* f) { return reinterpret_cast<intptr_t>(f); }

__attribute__((constructor)) void on_load() {
    provider = HUB_provider_library_handle();
    InterfaceEntry rows[] = {
        {ENTRY_ATTRIBUTE, "Name", 1, VALUE_STRING},
        {ENTRY_ATTRIBUTE, "Level", 2, VALUE_INTEGER},
        {ENTRY_PREFERENCE, "Level", 2, VALUE_INTEGER},
        {ENTRY_ATTRIBUTE, "Ticks", 3, VALUE_INTEGER},
        {ENTRY_ATTRIBUTE, "Handle", 4, VALUE_INTEGER},
        {ENTRY_FUNCTION, "PROVIDER_query_attribute", address(&query), VALUE_NONE},
        {ENTRY_FUNCTION, "Z3D_set_provider_preference", address(&set_preference), VALUE_NONE},
        {ENTRY_FUNCTION, "start_ticking", address(&start_ticking), VALUE_NONE},
        {ENTRY_FUNCTION, "forget_to_unregister", address(&forget_to_unregister), VALUE_NONE},
    };
    HUB_register_interface(provider, "Fake services", sizeof rows / sizeof rows[0], rows);
    // Names in storage of this call only: the broker must copy the text.
    char interface_name[] = "Fake extras";
    char row_name[] = "add";
    InterfaceEntry extras[] = {{ENTRY_FUNCTION, row_name, address(&add), VALUE_NONE}};
    HUB_register_interface(provider, interface_name, 1, extras);
    std::memset(static_cast<void*>(rows), 0xA5, sizeof rows);
    std::memset(static_cast<void*>(extras), 0xA5, sizeof extras);
    std::memset(interface_name, 'x', sizeof interface_name - 1);
    std::memset(row_name, 'x', sizeof row_name - 1);
}

__attribute__((destructor)) void on_unload() {
    if (!forget) HUB_unregister_interface(provider, nullptr, 0, nullptr);
}

} // namespace
