// The interface broker: loads providers and keeps the interfaces they
// register.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>

#include "handles.h"
#include "host_impl.h"

namespace softhost {

namespace {

// Loads providers with dlopen, unloads them with dlclose, and keeps a record of each one's handle,
// path, library and interfaces. load_mutex lets one load or unload run at a time and is held
// across the library call. broker_mutex guards the records and is released before that call,
// because a provider's load and unload code may call back in to register or unregister. While
// dlopen runs, the loading thread and handle are published in atomics; HUB_provider_library_handle
// answers from them, and the provider passes that handle to HUB_register_interface.
constexpr int32_t kMaxRows = 4096;
constexpr size_t kMaxNameLength = 4096;

// The scan stops after 4097 bytes, so a text with no terminator is not followed further. 4096
// bytes pass, 4097 fail; null fails, and an empty text passes.
bool valid_text(const char* text) { return text && ::strnlen(text, kMaxNameLength + 1) <= kMaxNameLength; }

void* link_map_of(void* library) {
    void* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
    return map;
}

} // namespace

uint32_t Host::Impl::load_provider(const std::string& path) {
    std::lock_guard serial(load_mutex);
    uint32_t handle = 0;
    {
        std::lock_guard lock(broker_mutex);
        // With next_provider at 5 the handle is 0x40000005; the tag keeps it from being 0, which
        // stands for no provider.
        handle = detail::kProviderTag | next_provider++;
        // Known before dlopen: the provider registers from inside it.
        providers.push_back(detail::ProviderRecord{handle, path, nullptr, {}});
    }
    loading_thread.store(std::this_thread::get_id());
    loading_provider.store(handle);
    // Clears any older error, so that a later dlerror speaks of this dlopen.
    dlerror();
    // A hold the caller already had must survive the load; only one first taken during it is
    // released afterwards.
    const bool held_before = holds_global();
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL keeps
    // the provider's symbols from resolving those of libraries loaded after it.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!held_before) release_global_left_by("the provider's load notification");
    loading_provider.store(0);
    loading_thread.store(std::thread::id{});

    std::string failure;
    if (!library) {
        const char* why = dlerror();
        failure = "softhost: cannot load provider '" + path + "': " + (why ? why : "unknown dlopen failure");
    } else {
        std::lock_guard lock(broker_mutex);
        // dlopen returns the same library pointer for an object already loaded, even by another
        // path. The new record cannot match itself, as its library is still null.
        for (const detail::ProviderRecord& p : providers) {
            if (p.library == library) {
                failure = "softhost: provider '" + path + "' is already loaded (as '" + p.path + "')";
                break;
            }
        }
    }
    if (!failure.empty()) {
        {
            std::lock_guard lock(broker_mutex);
            // Anything registered under the new handle goes with its record.
            providers.erase(std::remove_if(providers.begin(), providers.end(),
                                           [&](const detail::ProviderRecord& p) { return p.handle == handle; }),
                            providers.end());
        }
        if (library) dlclose(library);  // only drops the extra reference
        throw Error(failure);
    }
    std::lock_guard lock(broker_mutex);
    for (detail::ProviderRecord& p : providers) {
        // From here unload_provider can find the library, and a second load of it is recognised.
        if (p.handle == handle) p.library = library;
    }
    return handle;
}

void Host::Impl::unload_provider(uint32_t provider) {
    std::lock_guard serial(load_mutex);
    void* library = nullptr;
    {
        std::lock_guard lock(broker_mutex);
        for (const detail::ProviderRecord& p : providers) {
            if (p.handle == provider) library = p.library;
        }
    }
    if (!library) throw Error("softhost: unload_provider: no provider with handle " + std::to_string(provider));

    // Nothing of the provider may run or be read once its code and data are
    // gone: its timers stop firing now and any half that plays its own memory
    // is dropped. Its unload notification then stops and releases its timers
    // itself; only what it leaves is reclaimed here, as a refusal.
    void* map = link_map_of(library);
    // Both calls need the link map, which is obtained while the library is still open.
    hold_timers_of(map);
    drop_halves_of(map);

    dlerror();
    const bool held_before = holds_global();
    // The record is still in place and broker_mutex is free, so the provider can unregister its
    // interfaces from its unload code.
    const int closed = dlclose(library);
    if (!held_before) release_global_left_by("the provider's unload notification");
    release_held_timers();
    const char* why = closed != 0 ? dlerror() : nullptr;
    // Copied because dlerror's text may be overwritten by a later call.
    const std::string failure = why ? std::string(why) : std::string();
    {
        std::lock_guard lock(broker_mutex);
        // The record goes even if dlclose failed, so the handle is unknown from then on; the error
        // is thrown only after this.
        providers.erase(std::remove_if(providers.begin(), providers.end(),
                                       [&](const detail::ProviderRecord& p) { return p.handle == provider; }),
                        providers.end());
    }
    if (closed != 0) throw Error("softhost: cannot unload provider: " + failure);
}

int32_t Host::Impl::register_interface(uint32_t provider, const char* name, int32_t entries,
                                       const InterfaceEntry* rows) noexcept {
    if (!valid_text(name)) {
        reject("HUB_register_interface: no interface name (or one longer than %zu bytes)", kMaxNameLength);
        return 0;
    }
    // No rows at all is accepted, with a null pointer too. A negative count must stop here, before
    // the cast to size_t in reserve.
    if (entries < 0 || entries > kMaxRows || (entries > 0 && !rows)) {
        reject("HUB_register_interface: '%s': %d rows at %p cannot be read", name, entries, static_cast<const void*>(rows));
        return 0;
    }
    try {
        // Every row is checked and copied before the records are touched, so one bad row leaves an
        // earlier registration of the name as it was.
        std::vector<Row> copied;
        copied.reserve(static_cast<size_t>(entries));
        for (int32_t i = 0; i < entries; ++i) {
            const InterfaceEntry& e = rows[i];
            if (!valid_text(e.name)) {
                reject("HUB_register_interface: '%s': row %d has no name", name, i);
                return 0;
            }
            if (e.kind != ENTRY_FUNCTION && e.kind != ENTRY_ATTRIBUTE && e.kind != ENTRY_PREFERENCE) {
                reject("HUB_register_interface: '%s': row %d ('%s') has unknown kind %d", name, i, e.name, e.kind);
                return 0;
            }
            copied.push_back(Row{e.kind, std::string(e.name), e.token, e.value_format});
        }
        std::lock_guard lock(broker_mutex);
        for (detail::ProviderRecord& p : providers) {
            if (p.handle != provider) continue;
            Interface registered(provider, name, std::move(copied));
            // A name is unique within one provider only: registering it again replaces the rows in
            // place, while another provider may use the same name.
            for (Interface& existing : p.interfaces) {
                if (existing.name() == name) {
                    existing = std::move(registered);
                    return 1;
                }
            }
            p.interfaces.push_back(std::move(registered));
            return 1;
        }
    } catch (...) {
        reject("HUB_register_interface: out of memory");
        return 0;
    }
    reject("HUB_register_interface: unknown provider handle 0x%08x", provider);
    return 0;
}

int32_t Host::Impl::unregister_interface(uint32_t provider, const char* name) noexcept {
    std::lock_guard lock(broker_mutex);
    for (detail::ProviderRecord& p : providers) {
        if (p.handle != provider) continue;
        // A null name removes all of the provider's interfaces; the result is 1 only if there were
        // some.
        if (!name) {
            const bool any = !p.interfaces.empty();
            p.interfaces.clear();
            return any ? 1 : 0;
        }
        // An overlong name matches nothing and is refused below, shown there as empty.
        const auto it = std::find_if(p.interfaces.begin(), p.interfaces.end(),
                                     [&](const Interface& i) { return valid_text(name) && i.name() == name; });
        if (it == p.interfaces.end()) {
            reject("HUB_unregister_interface: provider 0x%08x has no interface '%.200s'", provider, valid_text(name) ? name : "");
            return 0;
        }
        p.interfaces.erase(it);
        return 1;
    }
    reject("HUB_unregister_interface: unknown provider handle 0x%08x", provider);
    return 0;
}

} // namespace softhost

using softhost::current_host;

extern "C" {

HostProvider HUB_provider_library_handle(void) {
    softhost::Host::Impl* h = current_host();
    if (!h) return 0;
    // The thread is compared as well, so a call from another thread during a load is refused
    // instead of being given that provider's handle.
    if (h->loading_thread.load() != std::this_thread::get_id() || h->loading_provider.load() == 0) {
        h->reject("HUB_provider_library_handle: called while no provider is being loaded");
        return 0;
    }
    return h->loading_provider.load();
}

int32_t HUB_register_interface(HostProvider provider, const char* name, int32_t entries, const InterfaceEntry* rows) {
    softhost::Host::Impl* h = current_host();
    return h ? h->register_interface(provider, name, entries, rows) : 0;
}

// The row count and rows are ignored; the provider and name alone decide what is removed.
int32_t HUB_unregister_interface(HostProvider provider, const char* name, int32_t, const InterfaceEntry*) {
    softhost::Host::Impl* h = current_host();
    return h ? h->unregister_interface(provider, name) : 0;
}

} // extern "C"
