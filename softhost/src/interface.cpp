// Reading a registered interface: rows by name, routines by name, and the
// attribute and preference routines of this interface family.
#include <cstring>
#include <limits>

#include "softhost/softhost.h"

namespace softhost {

namespace {

const char* kind_name(int32_t kind) {
    switch (kind) {
    case ENTRY_FUNCTION: return "function";
    case ENTRY_ATTRIBUTE: return "attribute";
    case ENTRY_PREFERENCE: return "preference";
    default: return "unknown-kind";
    }
}

// Attribute and preference tokens are handed to the provider as int32_t, while a row's token is
// wide enough for a routine's address. 2147483648 is refused here, where a plain cast would turn
// it into a negative token.
int32_t token_of(const Interface& iface, const Row& row) {
    if (row.token < std::numeric_limits<int32_t>::min() || row.token > std::numeric_limits<int32_t>::max())
        throw Error("softhost: interface '" + iface.name() + "': the token of row '" + row.name + "' is not a 32-bit value");
    return static_cast<int32_t>(row.token);
}

} // namespace

Interface::Interface(uint32_t provider, std::string name, std::vector<Row> rows)
    : provider_(provider), name_(std::move(name)), rows_(std::move(rows)) {}

// The kind must match as well as the name, so an attribute and a preference may share one. The
// pointer leads into rows_ and lasts no longer than this Interface.
const Row* Interface::find(std::string_view row_name, int32_t kind) const {
    for (const Row& r : rows_) {
        if (r.kind == kind && r.name == row_name) return &r;
    }
    return nullptr;
}

const Row& Interface::row(std::string_view row_name, int32_t kind) const {
    if (const Row* r = find(row_name, kind)) return *r;
    throw Error("softhost: interface '" + name_ + "' has no " + kind_name(kind) + " row '" + std::string(row_name) + "'");
}

void* Interface::function_address(std::string_view row_name) const {
    const Row& r = row(row_name, ENTRY_FUNCTION);
    if (r.token == 0)
        throw Error("softhost: interface '" + name_ + "': function row '" + r.name + "' has no routine");
    // In a function row the token is the routine's address itself.
    return reinterpret_cast<void*>(r.token);
}

intptr_t Interface::attribute(std::string_view row_name) const {
    const int32_t token = token_of(*this, row(row_name, ENTRY_ATTRIBUTE));
    return function<intptr_t(int32_t)>("PROVIDER_query_attribute")(token);
}

std::string Interface::attribute_text(std::string_view row_name) const {
    const Row& r = row(row_name, ENTRY_ATTRIBUTE);
    // Checked before the query, because the answer is then read as a pointer; a number taken for
    // an address could crash.
    if (r.value_format != VALUE_STRING)
        throw Error("softhost: interface '" + name_ + "': attribute '" + r.name + "' is not a string");
    const intptr_t value = attribute(row_name);
    if (value == 0) throw Error("softhost: interface '" + name_ + "': attribute '" + r.name + "' answered no text");
    return std::string(reinterpret_cast<const char*>(value));
}

int32_t Interface::set_preference(std::string_view row_name, int32_t value) const {
    const int32_t token = token_of(*this, row(row_name, ENTRY_PREFERENCE));
    // The routine takes a pointer to the value, here to the parameter, which lives until the call
    // returns.
    return function<int32_t(int32_t, const void*)>("Z3D_set_provider_preference")(token, &value);
}

int32_t Interface::sample_attribute(void* sample, std::string_view row_name) const {
    const int32_t token = token_of(*this, row(row_name, ENTRY_ATTRIBUTE));
    return function<int32_t(void*, int32_t)>("Z3D_3D_sample_query_attribute")(sample, token);
}

float Interface::sample_attribute_float(void* sample, std::string_view row_name) const {
    const int32_t bits = sample_attribute(sample, row_name);
    float value;
    // Copies the bits instead of converting the number: 1065353216 (0x3F800000) becomes 1.0, not
    // 1065353216.0.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

int32_t Interface::set_sample_preference(void* sample, std::string_view row_name, float value) const {
    const int32_t token = token_of(*this, row(row_name, ENTRY_PREFERENCE));
    // Passes the float's address untyped, so the row named must be one whose preference is a
    // float.
    return function<int32_t(void*, int32_t, const void*)>("Z3D_3D_set_sample_preference")(sample, token, &value);
}

} // namespace softhost
