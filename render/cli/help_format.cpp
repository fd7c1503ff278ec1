// The --help layout: descriptions wrapped to 100 columns, defaults after them.
#include "help_format.h"

#include <sstream>

namespace render {

namespace {

// The column where descriptions begin; names and metavariables before it.
constexpr size_t NAME_COLUMN = 30;

// Counts code points, not bytes: UTF-8 continuation bytes (binary 10xxxxxx) are skipped, so a
// two-byte "é" adds 1.
size_t columns(const std::string& s) {
    size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

} // namespace

std::string wrap(const std::string& text, size_t width) {
    std::string out;
    std::istringstream paragraphs(text);
    std::string paragraph;
    bool first_paragraph = true;
    // An empty line stays empty, but getline yields nothing after a final '\n', so "a\n" comes
    // back as "a".
    while (std::getline(paragraphs, paragraph)) {
        if (!first_paragraph) out += '\n';
        first_paragraph = false;
        std::istringstream words(paragraph);
        std::string word;
        size_t used = 0;
        while (words >> word) {
            // At width 10, "alpha beta" fits (5 + 1 + 4) and a following "gamma" breaks the line;
            // used > 0 keeps an overlong first word from leaving an empty line above it.
            if (used > 0 && used + 1 + columns(word) > width) {
                out += '\n';
                used = 0;
            } else if (used > 0) {
                out += ' ';
                ++used;
            }
            out += word;
            used += columns(word);
        }
    }
    return out;
}

HelpFormatter::HelpFormatter() { column_width(NAME_COLUMN); }

std::string HelpFormatter::make_description(const CLI::App* app) const {
    const std::string description = app->get_description();
    return description.empty() ? std::string() : wrap(description, HELP_WIDTH) + "\n\n";
}

std::string HelpFormatter::make_option_desc(const CLI::Option* opt) const {
    std::string text = opt->get_description();
    // Added before wrapping, so the default counts towards the 70 columns left beside the names.
    if (!opt->get_default_str().empty()) text += " (default: " + opt->get_default_str() + ")";
    return wrap(text, HELP_WIDTH - NAME_COLUMN);
}

} // namespace render
