// A function built twice on x86-64, for AVX2 and for any x86-64, the one the
// machine runs chosen when the program loads; elsewhere, built once. Only
// for code whose every operation rounds the same at any vector width (no
// reassociated sums): the two then give the same bits. Not under
// ThreadSanitizer: the loader runs the clones' resolver before that runtime
// is up, and the program dies before main.
#ifndef Z3D_RENDER_AVX2_CLONE_H
#define Z3D_RENDER_AVX2_CLONE_H

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define Z3D_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define Z3D_AVX2_CLONE
#endif

// Whether this build has the eight-lane loops that GCC's target pragma
// compiles for AVX2 on x86-64 (namespaces `eight` in render/listen), and
// whether the machine may run them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define Z3D_EIGHT_LANES 1
#else
#define Z3D_EIGHT_LANES 0
#endif

#include <atomic>
#include <cstddef>

namespace render {
// The widest lanes (4, 8 or 16) the loops below may take, whatever the
// machine has: tests narrow it to hold every path to the same bits.
inline std::atomic<size_t> widest_lanes{16};
inline void limit_lanes(size_t widest) { widest_lanes.store(widest, std::memory_order_relaxed); }

inline bool machine_runs_eight_lanes() {
#if Z3D_EIGHT_LANES
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && widest_lanes.load(std::memory_order_relaxed) >= 8;
#else
    return false;
#endif
}
// And the sixteen-lane ones (namespaces `sixteen`), for AVX-512 (F, DQ, VL
// and BW).
inline bool machine_runs_sixteen_lanes() {
#if Z3D_EIGHT_LANES
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
    return avx512 && widest_lanes.load(std::memory_order_relaxed) >= 16;
#else
    return false;
#endif
}
} // namespace render

#endif // Z3D_RENDER_AVX2_CLONE_H
