/*
 * Loads a provider module on a short-lived software host to read its name and version, and rewords
 * the host's failures as RenderError messages. Starting the host, loading the module and reading
 * its attributes each have a handler of their own, so the message tells which step failed. The
 * text helpers peel known prefixes off the host's message from the outside in.
 */
#include "provider_info.h"

#include <softhost/softhost.h>

#include "player.h"
#include "z3d_surround.h"

namespace render {

namespace {

// A text without the prefix stays as it is, so callers can chain calls without testing the result.
bool strip(std::string& text, const std::string& prefix) {
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    text.erase(0, prefix.size());
    return true;
}

} // namespace

std::string version_text(int32_t version) {
    // Unsigned, so that the shift brings in no sign bits: 515 is 0x0203 and gives "2.3".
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
        return {audio.attribute_text("Name"), static_cast<int32_t>(audio.attribute("Version"))};
    } catch (const softhost::Error& e) {
        throw RenderError(path + " is not a usable provider: " + host_reason(e.what()));
    }
}

} // namespace render
