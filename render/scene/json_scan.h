// The fastest reading of a JSON text: one pass straight into a streaming
// parser's handler, with no document in between (a whole-text parse holds
// several times the text in memory, and fresh memory is most of what such
// a parse costs). It reads a strict part of JSON only: a text it is unsure
// of (an escape in a string, an integer too large for 64 bits, a number out
// of range, anything invalid) it refuses, possibly after the handler has
// had part of it, and the caller reads the text again another way.
#ifndef Z3D_RENDER_JSON_SCAN_H
#define Z3D_RENDER_JSON_SCAN_H

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json_replay.h"

namespace render {

namespace json_scan_detail {

// Whether bytes are UTF-8 (the streaming parser's rule: no overlong forms,
// no surrogates, nothing above U+10FFFF).
bool valid_utf8(const char* bytes, size_t size);

// Deeper texts are left to the other readings, which have their own limits.
inline constexpr size_t MAX_DEPTH = 512;

// Exact powers of ten: digits that make an integer of at most 2^53, scaled
// by one of them, are one correctly rounded operation on exact operands,
// the value strtod gives.
inline constexpr double POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                           1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr int MAX_EXACT_POWER = 22;
inline constexpr uint64_t MAX_EXACT_MANTISSA = uint64_t{1} << 53;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class Handler>
class Scan {
public:
    Scan(std::string_view text, Handler& handler)
        : p_(text.data()), end_(text.data() + text.size()), handler_(handler) {}

    Replay run() {
        if (!document()) return stopped_ ? Replay::stopped : Replay::refused;
        return Replay::done;
    }

private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool stop() {
        stopped_ = true;
        return false;
    }
    bool call(bool accepted) { return accepted || stop(); }

    // The whole text: values nested without recursion, by a stack of the
    // open arrays (false) and objects (true).
    bool document() {
        for (;;) {
            // A value is due.
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == '{' || *p_ == '[') {
                const bool object = *p_ == '{';
                ++p_;
                if (!call(object ? handler_.start_object() : handler_.start_array())) return false;
                skip_space();
                if (p_ != end_ && *p_ == (object ? '}' : ']')) {
                    ++p_;
                    if (!call(object ? handler_.end_object() : handler_.end_array())) return false;
                } else {
                    if (open_.size() >= MAX_DEPTH) return false;
                    open_.push_back(object);
                    if (object && !key()) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // A value is complete: a separator, a close or the end follow.
            for (;;) {
                skip_space();
                if (open_.empty()) return p_ == end_;
                if (p_ == end_) return false;
                const bool object = open_.back();
                const char c = *p_++;
                if (c == ',') {
                    if (object && !key()) return false;
                    break;
                }
                if (c != (object ? '}' : ']')) return false;
                open_.pop_back();
                if (!call(object ? handler_.end_object() : handler_.end_array())) return false;
            }
        }
    }

    // A key and its colon.
    bool key() {
        skip_space();
        if (p_ == end_ || *p_ != '"' || !string()) return false;
        // A handler that takes a key where it lies spares its copy.
        if constexpr (requires { handler_.key_view(std::string_view()); }) {
            if (!call(handler_.key_view(string_))) return false;
        } else {
            scratch_.assign(string_);
            if (!call(handler_.key(scratch_))) return false;
        }
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    bool scalar() {
        switch (*p_) {
        case '"':
            if (!string()) return false;
            scratch_.assign(string_);
            return call(handler_.string(scratch_));
        case 't': return literal("true") && call(handler_.boolean(true));
        case 'f': return literal("false") && call(handler_.boolean(false));
        case 'n': return literal("null") && call(handler_.null());
        default: return number();
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // A string without escapes or control characters, as string_; what is
    // not ASCII must be UTF-8, as the streaming parser demands.
    bool string() {
        const char* begin = ++p_;
        bool ascii = true;
        for (;; ++p_) {
            if (p_ == end_) return false;
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c == '\\' || c < 0x20) return false;
            if (c >= 0x80) ascii = false;
        }
        const size_t size = static_cast<size_t>(p_ - begin);
        ++p_;
        if (!ascii && !valid_utf8(begin, size)) return false;
        string_ = std::string_view(begin, size);
        return true;
    }

    // A number by JSON's grammar. Integers of up to 18 digits and short
    // decimals are made here, other numbers by from_chars (correctly
    // rounded, as strtod); whatever does not fit is refused.
    bool number() {
        const char* p = p_;
        const bool negative = *p == '-';
        if (negative) ++p;
        // The digits, before and after a point, as one integer while it
        // has at most 19 significant digits (`significant` counts them
        // from the first that is not zero).
        uint64_t mantissa = 0;
        int significant = 0;
        bool nonzero = false;
        auto digits = [&]() {
            const char* first = p;
            for (; p != end_; ++p) {
                const unsigned d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
                if (d > 9) break;
                mantissa = mantissa * 10 + d;
                nonzero = nonzero || d != 0;
                significant += nonzero ? 1 : 0;
            }
            return static_cast<int>(p - first);
        };
        if (p == end_ || !is_digit(*p)) return false;
        int integer_digits = 1;
        if (*p == '0') {
            ++p;
        } else {
            integer_digits = digits();
        }
        bool fraction = false;
        int exponent = 0;
        if (p != end_ && *p == '.') {
            ++p;
            const int fraction_digits = digits();
            if (fraction_digits == 0) return false;
            exponent = -fraction_digits;
            fraction = true;
        }
        bool exact = true;
        if (p != end_ && (*p == 'e' || *p == 'E')) {
            ++p;
            bool exponent_negative = false;
            if (p != end_ && (*p == '+' || *p == '-')) exponent_negative = *p++ == '-';
            const char* first = p;
            int given = 0;
            for (; p != end_ && is_digit(*p); ++p) {
                if (p - first < 4) given = given * 10 + (*p - '0');
                else exact = false;
            }
            if (p == first) return false;
            exponent += exponent_negative ? -given : given;
            fraction = true;
        }
        const char* begin = p_;
        p_ = p;
        if (!fraction) {
            if (integer_digits > 18) return false;
            if (negative) return call(handler_.number_integer(-static_cast<int64_t>(mantissa)));
            return call(handler_.number_unsigned(mantissa));
        }
        double v = 0.0;
        if (exact && significant <= 19 && mantissa <= MAX_EXACT_MANTISSA && exponent >= -MAX_EXACT_POWER &&
            exponent <= MAX_EXACT_POWER) {
            const double m = static_cast<double>(mantissa);
            v = exponent >= 0 ? m * POWERS_OF_TEN[exponent] : m / POWERS_OF_TEN[-exponent];
            if (negative) v = -v;
        } else {
            const auto [end, error] = std::from_chars(begin, p_, v);
            if (error != std::errc() || end != p_) return false;
        }
        if (!std::isfinite(v)) return false;
        return call(handler_.number_float(v));
    }

    const char* p_;
    const char* end_;
    Handler& handler_;
    std::vector<bool> open_;
    std::string_view string_; // the string just read, in the text
    std::string scratch_;     // a key or string, handed over to be taken
    bool stopped_ = false;
};

} // namespace json_scan_detail

// The calls are those of the streaming parser for the same text: integers
// with a minus sign come as signed (-0 too), the others as unsigned,
// numbers with a fraction or an exponent as doubles. `Handler` has the
// calls of a JsonHandler; a final class is called directly (inlined), which
// is what the reading is made a template for.
template <class Handler>
Replay scan_json(std::string_view text, Handler& handler) {
    return json_scan_detail::Scan<Handler>(text, handler).run();
}

} // namespace render

#endif // Z3D_RENDER_JSON_SCAN_H
