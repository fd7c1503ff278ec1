// Byte by byte, with bounds: a move's text is compared where it lies.
#include "move_text.h"

#include <cstdint>
#include <cstring>

namespace render::scene_document {

namespace {

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The powers of ten a double holds exactly: with a mantissa of at most 53
// bits, one multiplication or division by them rounds once, to the double
// nearest the decimal (the fast path of correct decimal conversion).
constexpr double EXACT_POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int64_t MOST_EXACT_POWER = 22;
constexpr uint64_t MOST_EXACT_MANTISSA = uint64_t{1} << 53;

// One number of JSON's grammar, as the builder takes it: an integer (no
// fraction, no exponent) converted to a double from its 64-bit value, as
// nlohmann's parser types it, so that "-0" is 0; any other through the
// fast path, refused where that would not be exact. Inlined where it is
// called (as are the helpers below): its results then stay in registers
// rather than going through memory, some 6% of a scene's reading.
[[gnu::always_inline]] inline bool number(const char*& at, const char* end, double& out) {
    const char* p = at;
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    if (p >= end || !is_digit(*p)) return false;
    // Unsigned arithmetic: past 19 digits it wraps, and the number is refused.
    uint64_t mantissa = 0;
    const char* integer_digits = p;
    if (*p == '0') {
        ++p; // no leading zeros: in "01" the "1" is what follows, refused there
    } else {
        while (p < end && is_digit(*p)) mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
    }
    int64_t digits = p - integer_digits;
    int64_t fraction_digits = 0;
    bool is_float = false;
    if (p < end && *p == '.') {
        const char* fraction = ++p;
        while (p < end && is_digit(*p)) mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
        fraction_digits = p - fraction;
        if (fraction_digits == 0) return false;
        digits += fraction_digits;
        is_float = true;
    }
    int64_t exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exponent_negative = false;
        if (p < end && (*p == '+' || *p == '-')) exponent_negative = *p++ == '-';
        const char* exponent_digits = p;
        // Four digits at most: a larger power is no exact one anyway.
        while (p < end && is_digit(*p) && p - exponent_digits < 4) exponent = exponent * 10 + (*p++ - '0');
        if (p == exponent_digits || (p < end && is_digit(*p))) return false;
        if (exponent_negative) exponent = -exponent;
        is_float = true;
    }
    if (digits > 19) return false;
    if (!is_float) {
        if (digits > 18) return false;
        const int64_t integer = negative ? -static_cast<int64_t>(mantissa) : static_cast<int64_t>(mantissa);
        out = static_cast<double>(integer);
    } else {
        const int64_t power = exponent - fraction_digits;
        if (mantissa > MOST_EXACT_MANTISSA || power < -MOST_EXACT_POWER || power > MOST_EXACT_POWER) return false;
        double v = static_cast<double>(mantissa);
        v = power < 0 ? v / EXACT_POWERS[-power] : v * EXACT_POWERS[power];
        out = negative ? -v : v;
    }
    at = p;
    return true;
}

// A key of the move's, written as it is: its quotes and name, no escape.
template <size_t N>
bool literal(const char*& p, const char* end, const char (&text)[N]) {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, text, n) != 0) return false;
    p += n;
    return true;
}

// `"name"` `:`, with white space around them, and the value's first byte.
template <size_t N>
[[gnu::always_inline]] inline bool member_key(const char*& p, const char* end, const char (&name)[N]) {
    const char* q = skip_space(p, end);
    if (!literal(q, end, name)) return false;
    q = skip_space(q, end);
    if (q >= end || *q != ':') return false;
    p = skip_space(q + 1, end);
    return true;
}

[[gnu::always_inline]] inline bool vector(const char*& at, const char* end, double (&v)[3]) {
    const char* p = at;
    if (p >= end || *p != '[') return false;
    for (int i = 0; i < 3; ++i) {
        p = skip_space(p + 1, end);
        if (!number(p, end, v[i])) return false;
        p = skip_space(p, end);
        if (p >= end || *p != (i < 2 ? ',' : ']')) return false;
    }
    at = p + 1;
    return true;
}

} // namespace

bool read_move_text(const char* p, const char* end, MoveText& move, const char*& after) {
    if (p >= end || *p != '{') return false;
    ++p;
    if (!member_key(p, end, "\"time\"") || !number(p, end, move.time)) return false;
    p = skip_space(p, end);
    if (p < end && *p == ',') {
        const char* q = p + 1;
        if (member_key(q, end, "\"position\"")) {
            if (!vector(q, end, move.position)) return false;
            move.has_position = true;
            p = skip_space(q, end);
        }
    }
    if (p < end && *p == ',') {
        const char* q = p + 1;
        if (!member_key(q, end, "\"velocity\"") || !vector(q, end, move.velocity)) return false;
        move.has_velocity = true;
        p = skip_space(q, end);
    }
    if (p >= end || *p != '}' || !(move.has_position || move.has_velocity)) return false;
    after = p + 1;
    return true;
}

const char* value_end(const char* p, const char* end) {
    size_t depth = 0;
    while (p < end) {
        switch (*p) {
        case '"':
            for (++p; p < end && *p != '"'; ++p) {
                if (*p == '\\') ++p;
            }
            if (p >= end) return nullptr;
            ++p;
            if (depth == 0) return p;
            continue;
        case '{':
        case '[': ++depth; break;
        case '}':
        case ']':
            if (depth == 0) return p;
            if (--depth == 0) return p + 1;
            break;
        case ',':
        case ' ':
        case '\n':
        case '\r':
        case '\t':
            if (depth == 0) return p;
            break;
        default: break;
        }
        ++p;
    }
    return depth == 0 ? p : nullptr;
}

} // namespace render::scene_document
