// simdjson's DOM, walked in the order of the text into the builder. The DOM
// rather than simdjson's on-demand front end: the DOM's parser is chosen for
// the machine at run time inside the library, where the on-demand one would
// be the portable (slow) kernel in a build for any x86-64.
#include "quick_document.h"

#if Z3D_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace render::scene_document {

#if Z3D_HAVE_SIMDJSON

namespace {

// As nlohmann's parser classifies a number token: no fraction nor exponent
// is an integer, unsigned unless it has a sign; simdjson keeps the same
// apart except that it gives non-negative integers as signed when they fit
// ("-0" then reads as the unsigned 0, which every reading treats alike).
bool walk(const simdjson::dom::element& e, Builder& b) {
    using simdjson::dom::element_type;
    switch (e.type()) {
    case element_type::OBJECT: {
        const simdjson::dom::object o = e.get_object().value_unsafe();
        if (!b.start_object(o.size())) return false;
        for (const simdjson::dom::key_value_pair& member : o) {
            std::string key(member.key);
            if (!b.key(key) || !walk(member.value, b)) return false;
        }
        return b.end_object();
    }
    case element_type::ARRAY: {
        const simdjson::dom::array a = e.get_array().value_unsafe();
        if (!b.start_array(a.size())) return false;
        for (const simdjson::dom::element v : a) {
            if (!walk(v, b)) return false;
        }
        return b.end_array();
    }
    case element_type::INT64: {
        const int64_t v = e.get_int64().value_unsafe();
        return v >= 0 ? b.number_unsigned(static_cast<uint64_t>(v)) : b.number_integer(v);
    }
    case element_type::UINT64: return b.number_unsigned(e.get_uint64().value_unsafe());
    case element_type::DOUBLE: {
        static const std::string no_text;
        return b.number_float(e.get_double().value_unsafe(), no_text);
    }
    case element_type::STRING: {
        std::string s(e.get_string().value_unsafe());
        return b.string(s);
    }
    case element_type::BOOL: return b.boolean(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE: return b.null();
    }
    return false;
}

} // namespace

bool quick_document_available() { return true; }

bool read_quickly(std::string_view text, size_t readable, Builder& builder) {
    static_assert(simdjson::SIMDJSON_PADDING <= SCENE_TEXT_ROOM);
    // One parser a call: its buffers (some ten bytes per byte of text) go
    // with it once the scene is read.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // simdjson reads past the end (what lies there does not matter).
    const bool copy = readable < text.size() + simdjson::SIMDJSON_PADDING;
    if (parser.parse(text.data(), text.size(), copy).get(root) != simdjson::SUCCESS) return false;
    return walk(root, builder);
}

#else

bool quick_document_available() { return false; }
bool read_quickly(std::string_view, size_t, Builder&) { return false; }

#endif

} // namespace render::scene_document
