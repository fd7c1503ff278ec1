// "Did you mean": the known name nearest to a mistyped one.
#ifndef Z3D_RENDER_SUGGEST_H
#define Z3D_RENDER_SUGGEST_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace render {

// Edits (insert, delete, replace, swap of two neighbours) that turn `a` into
// `b`, byte by byte.
size_t edit_distance(std::string_view a, std::string_view b);

// The name of `known` nearest to `typed`, if it lies near enough to be what
// was meant: one edit per three characters typed (leading dashes aside).
// Ties go to the earlier name.
std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string>& known);

} // namespace render

#endif // Z3D_RENDER_SUGGEST_H
