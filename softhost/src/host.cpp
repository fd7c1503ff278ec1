// Placeholder: the API compiles and links; every operation reports that it
// is not available yet.
#include "softhost/softhost.h"

namespace softhost {

struct Host::Impl {
    Config config;
};

namespace {
[[noreturn]] void not_yet() { throw Error("softhost: not implemented yet"); }
} // namespace

Interface::Interface(uint32_t provider, std::string name, std::vector<Row> rows)
    : provider_(provider), name_(std::move(name)), rows_(std::move(rows)) {}
const Row* Interface::find(std::string_view, int32_t) const { return nullptr; }
const Row& Interface::row(std::string_view, int32_t) const { not_yet(); }
void* Interface::function_address(std::string_view) const { not_yet(); }
intptr_t Interface::attribute(std::string_view) const { not_yet(); }
std::string Interface::attribute_text(std::string_view) const { not_yet(); }
int32_t Interface::set_preference(std::string_view, int32_t) const { not_yet(); }
int32_t Interface::sample_attribute(void*, std::string_view) const { not_yet(); }
float Interface::sample_attribute_float(void*, std::string_view) const { not_yet(); }
int32_t Interface::set_sample_preference(void*, std::string_view, float) const { not_yet(); }

Host::Host(const Config& config) : impl_(std::make_unique<Impl>()) { impl_->config = config; }
Host::~Host() = default;
Host* Host::current() { return nullptr; }
const Config& Host::config() const { return impl_->config; }
void Host::open_driver() { not_yet(); }
void Host::close_driver() { not_yet(); }
bool Host::driver_open() const { return false; }
uint32_t Host::driver() const { return 0; }
uint32_t Host::load_provider(const std::string&) { not_yet(); }
void Host::unload_provider(uint32_t) { not_yet(); }
std::vector<uint32_t> Host::providers() const { return {}; }
std::optional<Interface> Host::find_interface(std::string_view) const { return std::nullopt; }
Interface Host::interface(std::string_view) const { not_yet(); }
std::vector<Interface> Host::interfaces(uint32_t) const { return {}; }
void Host::render(int16_t*, size_t) { not_yet(); }
std::vector<int16_t> Host::render(size_t) { not_yet(); }
uint64_t Host::frames_rendered() const { return 0; }
uint32_t Host::now_ms() const { return 0; }
void Host::start_output(Sink, const OutputConfig&) { not_yet(); }
void Host::stop_output() {}
bool Host::output_running() const { return false; }
Statistics Host::statistics() const { return {}; }
std::string Host::last_error() const { return {}; }
std::string Host::last_rejection() const { return {}; }

} // namespace softhost
