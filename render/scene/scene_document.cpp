// The one pass over a scene's text (nlohmann's SAX parser) that builds its
// document, hands on each event as it completes, and places whatever the
// text gets wrong by line, column and JSON pointer.
#include "scene_document.h"

#include <optional>
#include <sstream>

#include "document_builder.h"
#include "json_errors.h"
#include "quick_document.h"

namespace render::scene_document {

std::string escape_pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

std::string child(const std::string& ptr, std::string_view key) { return ptr + "/" + escape_pointer_token(key); }
std::string child(const std::string& ptr, size_t index) { return ptr + "/" + std::to_string(index); }

// The key a pointer ends in, quoted, as a message names the field.
std::string field_name(std::string_view ptr) {
    std::string key;
    const std::string_view token = ptr.substr(ptr.rfind('/') + 1);
    for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size()) {
            key += token[++i] == '1' ? '/' : '~';
        } else {
            key += token[i];
        }
    }
    return quoted_text(key);
}

// Shown where a value is the document itself.
std::string place(const std::string& ptr) { return ptr.empty() ? std::string("the document") : ptr; }

std::string format_number(double v) {
    std::ostringstream s;
    s.precision(10);
    s << v;
    return s.str();
}

std::string type_word(const json& j) {
    switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    default: return "an unsupported value";
    }
}


json read_document(std::string_view text, const std::string& label, EventSink& sink, Reading reading, size_t readable) {
    if (reading == Reading::quick_first && quick_document_available()) {
        // Whatever the quick pass doubts (a text it refuses, a value the
        // builder or the sink refuses), the exact pass reads again from
        // the start: it alone words and places what is wrong.
        try {
            Builder quick(sink);
            if (read_quickly(text, readable, quick)) return std::move(quick.document);
        } catch (const SceneError&) {
        }
        sink.restart();
    }
    Builder builder(sink);
    if (!json::sax_parse(text, &builder)) {
        std::string where = builder.pointer();
        bool placed = builder.error_position > 0;
        if (builder.nested_too_deep) {
            builder.error_position = nesting_offset(text, MAX_SCENE_NESTING);
            placed = true;
        }
        if (builder.syntax_error) {
            const JsonSyntaxError e = describe_syntax_error(text, builder.error_position, builder.error_token, builder.problem);
            builder.error_position = e.offset;
            builder.problem = e.problem;
            placed = true;
        }
        if (placed) {
            where = line_and_column(text, builder.error_position) + (where.empty() ? "" : " (at " + where + ")");
        }
        throw SceneError(label, where, builder.problem.empty() ? "not valid JSON" : builder.problem);
    }
    if (const std::optional<JsonSyntaxError> after = content_after_document(text)) {
        throw SceneError(label, line_and_column(text, after->offset), after->problem);
    }
    return std::move(builder.document);
}

} // namespace render::scene_document
