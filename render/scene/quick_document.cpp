// simdjson's On-Demand front end, every value visited in the order of the
// text and handed to the builder. On-Demand rather than the DOM: it keeps no
// tape, so a scene costs its parser only the structural index (about a
// third of the DOM's fresh memory, whose first touch cost more than the
// parse), and the values go to the builder straight from the text. Its
// index is built by the kernel the library picks for the machine at run
// time; only the walk below is the header's portable code.
//
// The events arrays, most of a scene's text, are read from their text
// instead (move_text.h): a move costs one call to the builder there rather
// than some forty through the walk, and its numbers are read without
// simdjson's generic number parsing. Anything else in them is parsed on
// its own and walked as below.
//
// On-Demand is lazy: it checks a value only when asked for it. Every value
// is asked for here, and the end of the document is checked, so that what
// the walk accepts is exactly what nlohmann's parser accepts; whatever it
// cannot vouch for it refuses, and the exact pass reads the text again.
#include "quick_document.h"

#if Z3D_HAVE_SIMDJSON
#include <simdjson.h>

#include <memory>

#include "move_text.h"
#endif

namespace render::scene_document {

#if Z3D_HAVE_SIMDJSON

namespace {

namespace od = simdjson::ondemand;

// Number tokens longer than this (with any white space after them, as
// simdjson gives a token) are left to the exact pass. Up to 19
// characters a token holds at most 19 digits, which simdjson's inline
// number parsing takes exactly (an unsigned 64-bit mantissa cannot
// overflow); past them its digit count can miss an overflow and give a
// wrong value without an error (0.30000000000000004441 reads as 0.1155...).
// A scene's numbers are far shorter.
constexpr size_t LONGEST_NUMBER = 19;

// What the walk hands its values to, how far the text may be read (the
// parse of an element that is no move reads past it as the whole text's
// does) and the parser of those elements, made when one comes.
struct Walk {
    Builder& b;
    const char* end_readable;
    std::unique_ptr<od::parser> elements;
};

// As nlohmann's parser types a number token: with a fraction or an exponent
// a float, else an integer, signed if it has a minus sign ("-0" too) and
// unsigned if not; simdjson keeps floats apart the same way, and gives
// integers that fit as signed whatever their sign. Numbers past 64 bits
// (which nlohmann makes floats) and past the doubles are refused.
template <typename Value>
bool number(Value& v, std::string_view token, Walk& w) {
    if (token.size() > LONGEST_NUMBER) return false;
    od::number n;
    if (v.get_number().get(n) != simdjson::SUCCESS) return false;
    switch (n.get_number_type()) {
    case od::number_type::floating_point_number: {
        static const std::string no_text;
        return w.b.number_float(n.get_double(), no_text);
    }
    case od::number_type::signed_integer: {
        const int64_t i = n.get_int64();
        if (i < 0 || (i == 0 && token.front() == '-')) return w.b.number_integer(i);
        return w.b.number_unsigned(static_cast<uint64_t>(i));
    }
    case od::number_type::unsigned_integer: return w.b.number_unsigned(n.get_uint64());
    }
    return false;
}

template <typename Value>
bool string(Value& v, Walk& w) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) return false;
    std::string text(s);
    return w.b.string(text);
}

// A key, as a view for the builder. The keys of a move, most of a scene's,
// are compared where they lie (no escape can hide in them: the byte after
// the name must be the closing quote); any other is unescaped by simdjson,
// a vector at a time.
bool key(od::field& f, Walk& w) {
    using namespace std::string_view_literals;
    const od::raw_json_string raw = f.key();
    for (const std::string_view name : {"time"sv, "position"sv, "velocity"sv}) {
        if (raw.unsafe_is_equal(name)) return w.b.key(name);
    }
    std::string_view k;
    return f.unescaped_key().get(k) == simdjson::SUCCESS && w.b.key(k);
}

bool container(od::value& v, od::json_type type, Walk& w);
bool walk(od::document& doc, Walk& w, bool scalars = false);

// One element that is no move (or no move read from its text): parsed on
// its own, as a document of its own, and walked as any other value. The
// text after it is readable, so it is parsed where it lies.
bool other_element(const char* p, const char* end, Walk& w) {
    if (!w.elements) w.elements = std::make_unique<od::parser>();
    od::document doc;
    return w.elements->iterate(p, static_cast<size_t>(end - p), static_cast<size_t>(w.end_readable - p)).get(doc) ==
               simdjson::SUCCESS &&
           walk(doc, w, true);
}

bool value(od::value& v, Walk& w);

// The rest of an events array whose elements prove to be mostly other
// events, for which a parse each would cost more than the walk: the whole
// array parsed on its own, and walked as any other array from element
// `from` on (those before it are handed on already, and skipped).
bool rest_of_events(std::string_view raw, size_t from, Walk& w) {
    if (!w.elements) w.elements = std::make_unique<od::parser>();
    od::document doc;
    od::array a;
    if (w.elements->iterate(raw.data(), raw.size(), static_cast<size_t>(w.end_readable - raw.data())).get(doc) !=
            simdjson::SUCCESS ||
        doc.get_array().get(a) != simdjson::SUCCESS) {
        return false;
    }
    size_t index = 0;
    for (auto element : a) {
        if (index++ < from) continue;
        od::value e;
        if (std::move(element).get(e) != simdjson::SUCCESS || !value(e, w)) return false;
    }
    return w.b.end_array() && doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// An events array, read from its text: each move in one call to the
// builder, any other element through its own parse. The array's text is
// as simdjson's index bounds it; every byte of it is checked here or by
// that parse.
bool events(od::array& a, Walk& w) {
    // Past this many other elements, and a quarter of the array's, the
    // rest of the array is walked rather than read element by element.
    constexpr size_t MOSTLY_OTHERS = 8;
    std::string_view raw;
    if (a.raw_json().get(raw) != simdjson::SUCCESS || raw.empty() || raw.front() != '[') return false;
    const char* p = raw.data() + 1;
    const char* const end = raw.data() + raw.size();
    if (!w.b.start_array(static_cast<size_t>(-1))) return false;
    // A move takes 30 bytes at the least, a move of the usual text some 90.
    w.b.expect_elements(raw.size() / 60);
    p = skip_space(p, end);
    if (p < end && *p == ']') return skip_space(p + 1, end) == end && w.b.end_array();
    size_t elements = 0, others = 0;
    for (;; ++elements) {
        MoveText move;
        const char* after = nullptr;
        if (!(read_move_text(p, end, move, after) && w.b.take_move(move))) {
            if (++others > MOSTLY_OTHERS && others * 4 > elements) return rest_of_events(raw, elements, w);
            after = value_end(p, end);
            if (after == nullptr || after == p || !other_element(p, after, w)) return false;
        }
        p = skip_space(after, end);
        if (p >= end) return false;
        if (*p == ']') return skip_space(p + 1, end) == end && w.b.end_array();
        if (*p != ',') return false;
        p = skip_space(p + 1, end);
    }
}

// A value that is no container, of a document or within one.
template <typename Value>
bool scalar(Value& v, od::json_type type, std::string_view token, Walk& w) {
    switch (type) {
    case od::json_type::number: return number(v, token, w);
    case od::json_type::string: return string(v, w);
    case od::json_type::boolean: {
        bool x;
        return v.get_bool().get(x) == simdjson::SUCCESS && w.b.boolean(x);
    }
    case od::json_type::null: {
        bool is_null = false;
        return v.is_null().get(is_null) == simdjson::SUCCESS && is_null && w.b.null();
    }
    default: return false;
    }
}

// Any value; numbers, strings and the literals without a call.
bool value(od::value& v, Walk& w) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    if (type == od::json_type::object || type == od::json_type::array) return container(v, type, w);
    return scalar(v, type, type == od::json_type::number ? v.raw_json_token() : std::string_view(), w);
}

// An array's elements; those of a vector (the most common array) without
// a call each.
inline bool elements(od::array& a, Walk& w) {
    // As nlohmann's parser gives it: the length is not known yet.
    if (!w.b.start_array(static_cast<size_t>(-1))) return false;
    for (auto element : a) {
        od::value e;
        if (std::move(element).get(e) != simdjson::SUCCESS || !value(e, w)) return false;
    }
    return w.b.end_array();
}

// An object's members; a member that is an array (most often a vector)
// read in place.
inline bool members(od::object& o, Walk& w) {
    if (!w.b.start_object(static_cast<size_t>(-1))) return false;
    for (auto member : o) {
        od::field f;
        if (std::move(member).get(f) != simdjson::SUCCESS || !key(f, w)) return false;
        od::value& v = f.value();
        od::json_type type;
        if (v.type().get(type) != simdjson::SUCCESS) return false;
        if (type == od::json_type::array) {
            od::array a;
            if (v.get_array().get(a) != simdjson::SUCCESS) return false;
            if (w.b.opens_events()) {
                if (!events(a, w)) return false;
            } else if (!elements(a, w)) {
                return false;
            }
        } else if (!value(v, w)) {
            return false;
        }
    }
    return w.b.end_object();
}

// The builder refuses to nest deeper than a scene may, so the recursion
// stops there.
bool container(od::value& v, od::json_type type, Walk& w) {
    if (type == od::json_type::object) {
        od::object o;
        return v.get_object().get(o) == simdjson::SUCCESS && members(o, w);
    }
    od::array a;
    return v.get_array().get(a) == simdjson::SUCCESS && elements(a, w);
}

// The whole document: an object or an array (a scene is an object; any
// other value is left to the exact pass, which names it), then nothing
// after it. An element parsed on its own may be any value.
bool walk(od::document& doc, Walk& w, bool scalars) {
    od::json_type type;
    if (doc.type().get(type) != simdjson::SUCCESS) return false;
    bool read = false;
    if (type == od::json_type::object) {
        od::object o;
        read = doc.get_object().get(o) == simdjson::SUCCESS && members(o, w);
    } else if (type == od::json_type::array) {
        od::array a;
        read = doc.get_array().get(a) == simdjson::SUCCESS && elements(a, w);
    } else if (scalars) {
        std::string_view token;
        read = doc.raw_json_token().get(token) == simdjson::SUCCESS && scalar(doc, type, token, w);
    }
    return read && doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

} // namespace

bool quick_document_available() { return true; }

bool read_quickly(std::string_view text, size_t readable, Builder& builder) {
    static_assert(simdjson::SIMDJSON_PADDING <= SCENE_TEXT_ROOM);
    // nlohmann's parser skips a byte-order mark at the start; simdjson
    // does not know one.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.substr(0, bom.size()) == bom) {
        text.remove_prefix(bom.size());
        readable = readable >= bom.size() ? readable - bom.size() : 0;
    }
    // One parser a call: its index (four bytes per token) goes with it
    // once the scene is read.
    od::parser parser;
    od::document doc;
    // simdjson reads past the end (what lies there does not matter).
    if (readable >= text.size() + simdjson::SIMDJSON_PADDING) {
        Walk w{builder, text.data() + readable, nullptr};
        return parser.iterate(text.data(), text.size(), readable).get(doc) == simdjson::SUCCESS && walk(doc, w);
    }
    const simdjson::padded_string copy(text.data(), text.size());
    Walk w{builder, copy.data() + copy.size() + simdjson::SIMDJSON_PADDING, nullptr};
    return parser.iterate(copy).get(doc) == simdjson::SUCCESS && walk(doc, w);
}

#else

bool quick_document_available() { return false; }
bool read_quickly(std::string_view, size_t, Builder&) { return false; }

#endif

} // namespace render::scene_document
