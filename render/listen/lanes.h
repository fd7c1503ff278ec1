// Four floats worked at once in GCC's vector extensions (SSE on x86, NEON on
// arm), with selections instead of branches: the active decoder's per-bin
// loops, whose data a branch would mispredict half the time.
#ifndef Z3D_RENDER_LANES_H
#define Z3D_RENDER_LANES_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace render::lanes {

constexpr size_t WIDTH = 4;
using V = float __attribute__((vector_size(WIDTH * sizeof(float))));
using Mask = int32_t __attribute__((vector_size(WIDTH * sizeof(int32_t))));

inline V splat(float v) { return V{v, v, v, v}; }
inline V select(Mask m, V a, V b) { return m ? a : b; }
inline V max(V a, V b) { return select(a > b, a, b); }
inline V min(V a, V b) { return select(a < b, a, b); }
inline V sqrt(V v) {
    V r;
    for (size_t i = 0; i < WIDTH; ++i) r[i] = std::sqrt(v[i]);
    return r;
}
inline V load(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(float* p, V v) { std::memcpy(p, &v, sizeof v); }

} // namespace render::lanes

// What a file of lane loops (band_lanes.inc, steering_lanes.inc) works in,
// declared in each namespace that includes it: N floats side by side and
// the masks their comparisons give.
#define Z3D_LANE_TYPES(N)                                                     \
    constexpr size_t WIDTH = N;                                               \
    using V = float __attribute__((vector_size(WIDTH * sizeof(float))));      \
    using Mask = int32_t __attribute__((vector_size(WIDTH * sizeof(int32_t))));

#endif // Z3D_RENDER_LANES_H
