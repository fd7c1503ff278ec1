// The renderer's messages on standard error, by level: errors always,
// warnings and notes unless --quiet, details only with --verbose. Warnings
// are also kept, for the report.
#ifndef Z3D_RENDER_CONSOLE_H
#define Z3D_RENDER_CONSOLE_H

#include <ostream>
#include <string>
#include <vector>

namespace render {

enum class Verbosity { quiet, normal, verbose };

class Console {
public:
    // `terminal`: `err` is a terminal, where a progress line may be drawn.
    Console(std::ostream& err, bool terminal) : err_(err), terminal_(terminal) {}

    void set_verbosity(Verbosity v) { verbosity_ = v; }
    Verbosity verbosity() const { return verbosity_; }

    // Each prints one line "z3d-render: TEXT" (a warning "z3d-render:
    // warning: TEXT"), when its level is shown.
    void error(const std::string& text);
    void warning(const std::string& text);
    void note(const std::string& text);   // what the user should see: not under --quiet
    void detail(const std::string& text); // what was used from where: --verbose only

    // The warnings' texts, without the prefix, in the order they came.
    const std::vector<std::string>& warnings() const { return warnings_; }

    // Whether a progress line belongs on standard error.
    bool shows_progress() const { return terminal_ && verbosity_ != Verbosity::quiet; }
    // Whether text other than errors (such as a report) may go there.
    bool shows_notes() const { return verbosity_ != Verbosity::quiet; }
    std::ostream& stream() { return err_; }

private:
    void line(const char* prefix, const std::string& text);

    std::ostream& err_;
    bool terminal_;
    Verbosity verbosity_ = Verbosity::normal;
    std::vector<std::string> warnings_;
};

} // namespace render

#endif // Z3D_RENDER_CONSOLE_H
