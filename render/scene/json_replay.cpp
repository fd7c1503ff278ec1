#include "json_replay.h"

#include <vector>

#include <simdjson.h>

namespace render {

static_assert(JSON_REPLAY_PADDING >= simdjson::SIMDJSON_PADDING);

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The streaming parser refuses a string that is not UTF-8 (a lone
// surrogate escape, say); the whole parse need not agree, so it is checked
// here. Keys and most strings are ASCII, which needs no call.
bool utf8(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return simdjson::validate_utf8(s.data(), s.size());
    }
    return true;
}

// The document in order. Nested values are walked by a stack of the open
// arrays and objects rather than by recursion, whose depth the text would
// choose.
class Walk {
public:
    explicit Walk(JsonHandler& handler) : handler_(handler) {}

    void run(element root) {
        if (!enter(root)) return;
        while (!open_.empty()) {
            Open& open = open_.back();
            if (open.object) {
                if (open.field == open.fields_end) {
                    open_.pop_back();
                    if (!handler_.end_object()) {
                        stop();
                        return;
                    }
                    continue;
                }
                const simdjson::dom::key_value_pair field = *open.field;
                ++open.field;
                if (!utf8(field.key)) {
                    refuse();
                    return;
                }
                scratch_.assign(field.key);
                if (!handler_.key(scratch_)) {
                    stop();
                    return;
                }
                if (!enter(field.value)) return;
            } else {
                if (open.item == open.items_end) {
                    open_.pop_back();
                    if (!handler_.end_array()) {
                        stop();
                        return;
                    }
                    continue;
                }
                const element item = *open.item;
                ++open.item;
                if (!enter(item)) return;
            }
        }
    }

    Replay result() const { return stopped_ ? Replay::stopped : refused_ ? Replay::refused : Replay::done; }

private:
    struct Open {
        bool object = false;
        simdjson::dom::object::iterator field, fields_end;
        simdjson::dom::array::iterator item, items_end;
    };

    // A scalar goes to the handler, an array or object is opened; false
    // once the handler stopped or a string was refused.
    bool enter(element e) {
        switch (e.type()) {
        case element_type::OBJECT: {
            if (!handler_.start_object()) return stop();
            simdjson::dom::object object;
            if (e.get_object().get(object) != simdjson::SUCCESS) return refuse();
            Open open;
            open.object = true;
            open.field = object.begin();
            open.fields_end = object.end();
            open_.push_back(open);
            return true;
        }
        case element_type::ARRAY: {
            if (!handler_.start_array()) return stop();
            simdjson::dom::array array;
            if (e.get_array().get(array) != simdjson::SUCCESS) return refuse();
            Open open;
            open.item = array.begin();
            open.items_end = array.end();
            open_.push_back(open);
            return true;
        }
        case element_type::INT64: {
            const int64_t v = e.get_int64().value_unsafe();
            return (v < 0 ? handler_.number_integer(v) : handler_.number_unsigned(static_cast<uint64_t>(v))) ||
                   stop();
        }
        case element_type::UINT64: return handler_.number_unsigned(e.get_uint64().value_unsafe()) || stop();
        case element_type::DOUBLE: return handler_.number_float(e.get_double().value_unsafe()) || stop();
        case element_type::STRING: {
            const std::string_view s = e.get_string().value_unsafe();
            if (!utf8(s)) return refuse();
            scratch_.assign(s);
            return handler_.string(scratch_) || stop();
        }
        case element_type::BOOL: return handler_.boolean(e.get_bool().value_unsafe()) || stop();
        case element_type::NULL_VALUE: return handler_.null() || stop();
        }
        return refuse();
    }

    bool stop() {
        stopped_ = true;
        return false;
    }
    bool refuse() {
        refused_ = true;
        return false;
    }

    JsonHandler& handler_;
    std::vector<Open> open_;
    std::string scratch_; // a key or string, handed over to be taken
    bool stopped_ = false;
    bool refused_ = false;
};

} // namespace

Replay replay_json(std::string_view text, size_t capacity, JsonHandler& handler) {
    // A text without room after it is copied; the document keeps its own
    // copies of the strings, so the copy goes once it is parsed.
    simdjson::padded_string copy;
    const char* data = text.data();
    if (capacity < text.size() + simdjson::SIMDJSON_PADDING) {
        copy = simdjson::padded_string(text);
        data = copy.data();
    }
    simdjson::dom::parser parser;
    element root;
    if (parser.parse(data, text.size(), false).get(root) != simdjson::SUCCESS) return Replay::refused;
    copy = simdjson::padded_string();
    Walk walk(handler);
    walk.run(root);
    return walk.result();
}

} // namespace render
