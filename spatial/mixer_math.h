// Numeric pieces of the spatial mixer shared with the positioning entries.
#ifndef Z3D_MIXER_MATH_H
#define Z3D_MIXER_MATH_H

#include <cstdint>

#include "samples/sample3d.h"

namespace mixer_math {

// Threshold for "not moving" and "at the listener": 0.0001 held as a float.
constexpr float EPSILON = 0.0001f;

// Speed of sound in distance units per millisecond, held as a float.
constexpr float SPEED_OF_SOUND = 0.355f;

// Bound of the Doppler shift: the rate handed to the host never exceeds
// 8 x the nominal rate. Closing in at or beyond the speed of sound has no
// meaningful rate (the divisor s + c reaches 0 or goes negative), so the
// shift rises with the closing speed until s + c <= c / 8 and stays at the
// bound from there on.
constexpr double DOPPLER_MAX_FACTOR = 8.0;

// trunc(value) within lo..hi; NaN gives if_nan. Never converts a value that
// does not fit.
int32_t to_int_clamped(double value, int32_t lo, int32_t hi, int32_t if_nan);

// The Doppler-shifted rate of a sample at p moving with v, heard by a
// listener at q moving with w, d being their distance held as a float and
// exact_d the same in double. False when no rate is to be set: a component
// that is not finite, or a nominal rate that is not positive. Otherwise the
// rate lies within 1 .. 8 x nominal.
bool doppler_rate(const Vec3& p, const Vec3& v, const Vec3& q, const Vec3& w, float d, double exact_d,
                  int32_t nominal, int32_t& rate);

} // namespace mixer_math

#endif // Z3D_MIXER_MATH_H
