// What a provider module says it is, and the software host's failures put
// the way the renderer words its messages.
#ifndef Z3D_RENDER_PROVIDER_INFO_H
#define Z3D_RENDER_PROVIDER_INFO_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace render {

struct ProviderIdentity {
    std::string name;    // its "Name" attribute
    int32_t version = 0; // its "Version" attribute: major in the high byte, minor in the low one
    // Every attribute its interface registers, in order: (name, value as text).
    std::vector<std::pair<std::string, std::string>> attributes;
};

// A version attribute as major.minor, e.g. 257 as "1.1".
std::string version_text(int32_t version);

// Loads the module on a software host of its own, reads its name, version
// and other attributes and unloads it. Throws RenderError naming the path and the reason.
ProviderIdentity identify_provider(const std::string& path);

// Why the host could not load the module at `path`, without the host's own
// prefix and without the path that the caller names anyway.
std::string load_failure(const std::string& path, const std::string& host_message);

// A host message without its "softhost: " prefix.
std::string host_reason(const std::string& host_message);

} // namespace render

#endif // Z3D_RENDER_PROVIDER_INFO_H
