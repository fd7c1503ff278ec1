// Fixed decimals from the exact binary value: the scaled value's integer
// part and remainder are exact below 2^52, and only a remainder of exactly
// one half needs the product's rounding error to tell which way it goes.
#include "fixed_decimals.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace render {

namespace {

constexpr double SCALE[] = {1.0, 10.0, 100.0, 1000.0};
// Below this the scaled value's unit in the last place is at most one
// half, so its integer part and remainder are exact doubles.
constexpr double EXACT_BELOW = 4503599627370496.0; // 2^52

// Writes the digits of v's magnitude, rounded to `places` decimals, so that
// they end at `end`; returns where they start, or nullptr when the scaled
// value is too large (or not finite) for this way.
char* magnitude_digits(char* end, double v, int places) {
    const double a = std::fabs(v);
    const double scale = SCALE[places];
    const double p = a * scale; // rounded
    if (!(p < EXACT_BELOW)) return nullptr;
    uint64_t n = static_cast<uint64_t>(p);
    const double rest = p - static_cast<double>(n); // exact
    // The exact product is p plus less than half a unit of p's last place,
    // and a remainder other than one half lies at least a unit away from it:
    // only an even half needs the error itself (0 when scale is 1).
    bool up = rest > 0.5;
    if (rest == 0.5) {
        const double error = std::fma(a, scale, -p);
        up = error > 0.0 || (error == 0.0 && (n & 1u) != 0);
    }
    n += up ? 1u : 0u;
    char* q = end;
    for (int k = 0; k < places; ++k) {
        *--q = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    if (places > 0) *--q = '.';
    do {
        *--q = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return q;
}

void append_padded(std::string& out, const char* first, const char* last, size_t width) {
    const size_t length = static_cast<size_t>(last - first);
    if (length < width) out.append(width - length, ' ');
    out.append(first, length);
}

} // namespace

void append_fixed(std::string& out, double v, FixedFormat format) {
    const int places = std::clamp(format.places, 0, 3);
    const bool negative = std::signbit(v); // "-0" as printf writes it
    char buf[32]; // sign, 16 integer digits, point, 3 decimals
    char* const end = buf + sizeof buf;
    if (char* q = magnitude_digits(end, v, places)) {
        if (negative) {
            *--q = '-';
        } else if (format.plus) {
            *--q = '+';
        }
        append_padded(out, q, end, format.width);
        return;
    }
    // Beyond 2^52 / 10^places, infinite or NaN: the library's conversion,
    // which the standard defines as printf's; it writes the minus itself.
    char big[400]; // DBL_MAX has 309 integer digits
    char* q = big;
    if (!negative && format.plus) *q++ = '+';
    const std::to_chars_result r = std::to_chars(q, big + sizeof big, v, std::chars_format::fixed, places);
    append_padded(out, big, r.ptr, format.width);
}

} // namespace render
