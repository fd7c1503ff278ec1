// What a provider module says it is, and the host's failures worded as the
// renderer words messages.
#include "provider_info.h"

#include <softhost/softhost.h>

#include <bit>

#include "render_error.h"
#include "z3d_surround.h"

namespace render {

namespace {

bool strip(std::string& text, const std::string& prefix) {
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    text.erase(0, prefix.size());
    return true;
}

// An attribute's value as its format says to show it.
std::string attribute_value(const softhost::Interface& audio, const softhost::Row& row) {
    switch (row.value_format) {
    case VALUE_STRING: {
        // Appended piece by piece: GCC 12 takes "\"" + text for an overlap (-Wrestrict).
        std::string quoted(1, '"');
        quoted += audio.attribute_text(row.name);
        quoted += '"';
        return quoted;
    }
    case VALUE_VERSION: return version_text(static_cast<int32_t>(audio.attribute(row.name)));
    case VALUE_FLOAT: {
        // A float travels as its bit pattern in the low 32 bits.
        const auto bits = static_cast<uint32_t>(static_cast<uintptr_t>(audio.attribute(row.name)));
        return std::to_string(std::bit_cast<float>(bits));
    }
    default: return std::to_string(audio.attribute(row.name));
    }
}

} // namespace

std::string version_text(int32_t version) {
    const auto v = static_cast<uint32_t>(version);
    return std::to_string((v >> 8) & 0xFFFFFFu) + "." + std::to_string(v & 0xFFu);
}

std::string host_reason(const std::string& host_message) {
    std::string why = host_message;
    strip(why, "softhost: ");
    return why;
}

std::string load_failure(const std::string& path, const std::string& host_message) {
    std::string why = host_reason(host_message);
    // The host names the path, and the dynamic loader names it again.
    strip(why, "cannot load provider '" + path + "': ");
    strip(why, path + ": ");
    return why;
}

ProviderIdentity identify_provider(const std::string& path) {
    softhost::Config config;
    config.clock = softhost::Clock::virtual_time;
    std::unique_ptr<softhost::Host> host;
    try {
        host = std::make_unique<softhost::Host>(config);
    } catch (const softhost::Error& e) {
        throw RenderError("the software host cannot start: " + host_reason(e.what()));
    }
    try {
        host->load_provider(path);
    } catch (const softhost::Error& e) {
        throw RenderError("cannot load the provider " + path + ": " + load_failure(path, e.what()));
    }
    try {
        const softhost::Interface audio = host->interface(Z3D_AUDIO_INTERFACE_NAME);
        ProviderIdentity id{audio.attribute_text("Name"), static_cast<int32_t>(audio.attribute("Version")), {}};
        for (const softhost::Row& row : audio.rows()) {
            if (row.kind == ENTRY_ATTRIBUTE) id.attributes.emplace_back(row.name, attribute_value(audio, row));
        }
        return id;
    } catch (const softhost::Error& e) {
        throw RenderError(path + " is not a usable provider: " + host_reason(e.what()));
    }
}

} // namespace render
