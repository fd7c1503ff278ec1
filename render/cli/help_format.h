// The renderer's --help: descriptions wrapped to fit 100 columns, and each
// option's default shown after its description.
#ifndef Z3D_RENDER_HELP_FORMAT_H
#define Z3D_RENDER_HELP_FORMAT_H

#include <cstddef>
#include <string>

#include <CLI/CLI.hpp>

namespace render {

constexpr size_t HELP_WIDTH = 100;

// Words of `text` in lines of at most `width` columns (a longer word keeps a
// line of its own), joined by '\n'; line breaks in `text` are kept.
std::string wrap(const std::string& text, size_t width);

class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter();
    std::string make_description(const CLI::App* app) const override;
    std::string make_option_desc(const CLI::Option* opt) const override;
};

} // namespace render

#endif // Z3D_RENDER_HELP_FORMAT_H
