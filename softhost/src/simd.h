// The instruction set the mixing loops run on. Every loop exists for the
// x86 baseline (SSE2) and, where the processor has it, AVX2; both give the
// same output bytes (no fused multiply-add, the same order of operations),
// so a render does not depend on the machine it ran on.
#ifndef SOFTHOST_SIMD_H
#define SOFTHOST_SIMD_H

namespace softhost::detail {

enum class SimdPath { baseline, avx2 };

// The processor's best path, unless the environment variable SOFTHOST_SIMD
// names one ("baseline" or "avx2"; a path the processor lacks is not
// taken). Read when a Host is created.
SimdPath choose_simd_path() noexcept;

} // namespace softhost::detail

#if defined(__x86_64__) || defined(__i386__)
#define SOFTHOST_HAS_AVX2_PATH 1
#define SOFTHOST_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define SOFTHOST_HAS_AVX2_PATH 0
#define SOFTHOST_TARGET_AVX2
#endif

#endif // SOFTHOST_SIMD_H
