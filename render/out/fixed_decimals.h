// Numbers with a fixed count of decimals, written as std::printf's "%.Nf"
// writes them (the digits of the binary value correctly rounded, an exact
// half to even) at a small part of printf's cost: a report of many sources
// writes thousands of them.
#ifndef Z3D_RENDER_FIXED_DECIMALS_H
#define Z3D_RENDER_FIXED_DECIMALS_H

#include <cstddef>
#include <string>

namespace render {

struct FixedFormat {
    int places = 0;   // decimals, 0 to 3
    size_t width = 0; // at least this many characters, spaces on the left
    bool plus = false; // a '+' before what is not negative, as printf's '+' flag
};

// Appends v as printf("%+W.Pf") writes it, in the C locale: "nan", "inf"
// and numbers of any size included.
void append_fixed(std::string& out, double v, FixedFormat format);

inline std::string fixed(double v, FixedFormat format) {
    std::string s;
    append_fixed(s, v, format);
    return s;
}

} // namespace render

#endif // Z3D_RENDER_FIXED_DECIMALS_H
