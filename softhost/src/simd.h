// The instruction set the mixing loops run on. Every loop exists for the
// x86 baseline (SSE2) and, where the processor has it, AVX2; both give the
// same output bytes (no fused multiply-add, the same order of operations),
// so a render does not depend on the machine it ran on. The one exception:
// on processors with FMA, the AVX2 path of the band-limited resampler fuses
// its multiply-adds (resampler.cpp), as every path does on arm64 (the same
// bytes as x86-64 with FMA), which may move a 16-bit output value by one
// step; SOFTHOST_SIMD=baseline gives the plain loop's bytes on x86.
// On x86-64 processors with AVX-512 (F and VL) the band-limited loops and
// the linear law's pair loop run sixteen lanes at a time, every other loop
// as on AVX2: each lane does the operations of the AVX2 path (fused, for
// the band-limited ones) in the same order and the sums add the same
// partial sums in the same order, so its bytes are the AVX2 path's.
#ifndef SOFTHOST_SIMD_H
#define SOFTHOST_SIMD_H

#if defined(__x86_64__) || defined(__i386__)
#define SOFTHOST_HAS_AVX2_PATH 1
#define SOFTHOST_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define SOFTHOST_HAS_AVX2_PATH 0
#define SOFTHOST_TARGET_AVX2
#endif

// Only on x86-64: 32-bit code has eight vector registers, too few for the
// sixteen-lane loops' sums.
#if defined(__x86_64__)
#define SOFTHOST_HAS_AVX512_PATH 1
#else
#define SOFTHOST_HAS_AVX512_PATH 0
#endif

namespace softhost::detail {

// avx512: the AVX2 path but for the band-limited resampler's loops and the
// linear pair loop.
enum class SimdPath { baseline, avx2, avx512 };

// Whether a path runs the AVX2 loops (every loop but the sixteen-lane ones,
// on the avx512 path too).
inline bool runs_avx2_loops(SimdPath path) noexcept { return path != SimdPath::baseline; }

// The processor's best path, unless the environment variable SOFTHOST_SIMD
// names one ("baseline", "avx2" or "avx512"; a path the processor lacks is
// not taken, and the best it has below that one is). Read when a Host is
// created.
SimdPath choose_simd_path() noexcept;

// The path's name as SOFTHOST_SIMD spells it.
inline const char* simd_path_name(SimdPath path) noexcept {
    return path == SimdPath::avx512 ? "avx512" : path == SimdPath::avx2 ? "avx2" : "baseline";
}

// Whether this processor runs the AVX2 path: false off x86, where there is
// none. The one test of it, for the host and its tests alike.
inline bool processor_has_avx2() noexcept {
#if SOFTHOST_HAS_AVX2_PATH
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Whether this processor runs the avx512 path: AVX2 and FMA for the loops
// it shares with the AVX2 path, AVX-512 F and VL for its own (the checks
// include the system's saving of the 512-bit registers).
inline bool processor_has_avx512() noexcept {
#if SOFTHOST_HAS_AVX512_PATH
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512vl");
#else
    return false;
#endif
}

} // namespace softhost::detail

#endif // SOFTHOST_SIMD_H
