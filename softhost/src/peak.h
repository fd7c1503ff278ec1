// The largest magnitude in a block of floats, as the mixer's statistics and
// the limiter's resting check take it: a NaN counts as nothing.
#ifndef SOFTHOST_PEAK_H
#define SOFTHOST_PEAK_H

#include <cstddef>

namespace softhost::detail {

float peak_of(const float* values, size_t count) noexcept;

} // namespace softhost::detail

#endif // SOFTHOST_PEAK_H
