#include "mix_kernels.h"

#include <cstring>

namespace softhost::detail {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "16-bit input is read as the processor's own words");

namespace {

// The bodies: written so that the compiler vectorises them for the path it
// builds them for, element by element, without reordering any sum.
#define SOFTHOST_INLINE __attribute__((always_inline)) inline

template <InputFormat F>
SOFTHOST_INLINE void decode_body(const uint8_t* p, size_t frames, float* left, float* right) {
    for (size_t i = 0; i < frames; ++i) {
        if constexpr (F == InputFormat::s16) {
            int16_t l, r;
            std::memcpy(&l, p + 4 * i, 2);
            std::memcpy(&r, p + 4 * i + 2, 2);
            left[i] = static_cast<float>(l);
            right[i] = static_cast<float>(r);
        } else if constexpr (F == InputFormat::u16) {
            uint16_t l, r;
            std::memcpy(&l, p + 4 * i, 2);
            std::memcpy(&r, p + 4 * i + 2, 2);
            left[i] = static_cast<float>(static_cast<int32_t>(l) - 32768);
            right[i] = static_cast<float>(static_cast<int32_t>(r) - 32768);
        } else if constexpr (F == InputFormat::s8) {
            left[i] = static_cast<float>(static_cast<int32_t>(static_cast<int8_t>(p[2 * i])) * 256);
            right[i] = static_cast<float>(static_cast<int32_t>(static_cast<int8_t>(p[2 * i + 1])) * 256);
        } else {
            left[i] = static_cast<float>((static_cast<int32_t>(p[2 * i]) - 128) * 256);
            right[i] = static_cast<float>((static_cast<int32_t>(p[2 * i + 1]) - 128) * 256);
        }
    }
}

template <bool Ramp, bool Send>
SOFTHOST_INLINE void add_body(float* __restrict bus, float* __restrict send, const float* __restrict in, size_t frames,
                              const GainRun& g, float level) {
    const float l0 = g.start[0], r0 = g.start[1], ls = g.slope[0], rs = g.slope[1];
    const int32_t first = static_cast<int32_t>(g.first);
    for (size_t i = 0; i < frames; ++i) {
        float gl = l0, gr = r0;
        if constexpr (Ramp) {
            const float k = static_cast<float>(first + static_cast<int32_t>(i));
            gl = l0 + ls * k;
            gr = r0 + rs * k;
        }
        const float pl = in[2 * i] * gl;
        const float pr = in[2 * i + 1] * gr;
        bus[2 * i] += pl;
        bus[2 * i + 1] += pr;
        if constexpr (Send) {
            send[2 * i] += pl * level;
            send[2 * i + 1] += pr * level;
        }
    }
}

SOFTHOST_INLINE uint64_t pcm_body(const float* __restrict in, int16_t* __restrict out, size_t values) {
    uint32_t clipped = 0;
    for (size_t i = 0; i < values; ++i) {
        const float x = in[i];
        clipped += (x >= 32767.5f) | (x < -32768.5f);
        float v = x > 32767.0f ? 32767.0f : x;
        v = v < -32768.0f ? -32768.0f : v;
        v = v == v ? v : 0.0f;
        // Adding and taking away 1.5 x 2^23 rounds to the nearest integer,
        // ties to even, on every path.
        v = (v + 12582912.0f) - 12582912.0f;
        out[i] = static_cast<int16_t>(static_cast<int32_t>(v));
    }
    return clipped;
}

#define SOFTHOST_KERNELS(NS, TARGET)                                                                              \
    namespace NS {                                                                                                \
    TARGET void decode(InputFormat f, const uint8_t* p, size_t n, float* l, float* r) {                           \
        switch (f) {                                                                                              \
        case InputFormat::s16: decode_body<InputFormat::s16>(p, n, l, r); break;                                  \
        case InputFormat::u16: decode_body<InputFormat::u16>(p, n, l, r); break;                                  \
        case InputFormat::s8: decode_body<InputFormat::s8>(p, n, l, r); break;                                    \
        case InputFormat::u8: decode_body<InputFormat::u8>(p, n, l, r); break;                                    \
        }                                                                                                         \
    }                                                                                                             \
    TARGET void add(float* bus, float* send, const float* in, size_t n, const GainRun& g, float level) {          \
        const bool ramp = g.slope[0] != 0.0f || g.slope[1] != 0.0f;                                               \
        if (ramp) {                                                                                               \
            if (send) add_body<true, true>(bus, send, in, n, g, level);                                           \
            else add_body<true, false>(bus, send, in, n, g, level);                                               \
        } else {                                                                                                  \
            if (send) add_body<false, true>(bus, send, in, n, g, level);                                          \
            else add_body<false, false>(bus, send, in, n, g, level);                                              \
        }                                                                                                         \
    }                                                                                                             \
    TARGET uint64_t pcm(const float* in, int16_t* out, size_t values) { return pcm_body(in, out, values); }      \
    }

SOFTHOST_KERNELS(baseline, )
#if SOFTHOST_HAS_AVX2_PATH
SOFTHOST_KERNELS(avx2, SOFTHOST_TARGET_AVX2)
#endif

} // namespace

void decode(SimdPath path, InputFormat format, const uint8_t* p, size_t frames, float* left, float* right) noexcept {
#if SOFTHOST_HAS_AVX2_PATH
    if (path == SimdPath::avx2) return avx2::decode(format, p, frames, left, right);
#endif
    (void)path;
    baseline::decode(format, p, frames, left, right);
}

void add_voice(SimdPath path, float* bus, float* send, const float* in, size_t frames, const GainRun& gains,
               float send_level) noexcept {
#if SOFTHOST_HAS_AVX2_PATH
    if (path == SimdPath::avx2) return avx2::add(bus, send, in, frames, gains, send_level);
#endif
    (void)path;
    baseline::add(bus, send, in, frames, gains, send_level);
}

uint64_t to_pcm16(SimdPath path, const float* in, int16_t* out, size_t values) noexcept {
#if SOFTHOST_HAS_AVX2_PATH
    if (path == SimdPath::avx2) return avx2::pcm(in, out, values);
#endif
    (void)path;
    return baseline::pcm(in, out, values);
}

} // namespace softhost::detail
