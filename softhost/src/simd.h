// The instruction set the mixing loops run on. Every loop exists for the
// x86 baseline (SSE2) and, where the processor has it, AVX2; both give the
// same output bytes (no fused multiply-add, the same order of operations),
// so a render does not depend on the machine it ran on. The one exception:
// on processors with FMA, the AVX2 path of the band-limited resampler fuses
// its multiply-adds (resampler.cpp), as every path does on arm64 (the same
// bytes as x86-64 with FMA), which may move a 16-bit output value by one
// step; SOFTHOST_SIMD=baseline gives the plain loop's bytes on x86.
#ifndef SOFTHOST_SIMD_H
#define SOFTHOST_SIMD_H

#if defined(__x86_64__) || defined(__i386__)
#define SOFTHOST_HAS_AVX2_PATH 1
#define SOFTHOST_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define SOFTHOST_HAS_AVX2_PATH 0
#define SOFTHOST_TARGET_AVX2
#endif

namespace softhost::detail {

enum class SimdPath { baseline, avx2 };

// The processor's best path, unless the environment variable SOFTHOST_SIMD
// names one ("baseline" or "avx2"; a path the processor lacks is not
// taken). Read when a Host is created.
SimdPath choose_simd_path() noexcept;

// Whether this processor runs the AVX2 path: false off x86, where there is
// none. The one test of it, for the host and its tests alike.
inline bool processor_has_avx2() noexcept {
#if SOFTHOST_HAS_AVX2_PATH
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

} // namespace softhost::detail

#endif // SOFTHOST_SIMD_H
