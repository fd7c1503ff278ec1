// The renderer's messages on standard error, by level.
#include "console.h"

namespace render {

void Console::line(const char* prefix, const std::string& text) {
    // Flushed at once: a message may be followed by a long render.
    err_ << "z3d-render: " << prefix << text << '\n' << std::flush;
}

void Console::error(const std::string& text) { line("", text); }

void Console::warning(const std::string& text) {
    warnings_.push_back(text);
    if (verbosity_ != Verbosity::quiet) line("warning: ", text);
}

void Console::note(const std::string& text) {
    if (verbosity_ != Verbosity::quiet) line("", text);
}

void Console::detail(const std::string& text) {
    if (verbosity_ == Verbosity::verbose) line("", text);
}

} // namespace render
