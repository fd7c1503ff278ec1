// Tone, noise and chirp as mono PCM, made whole or a stretch at a time,
// with the same bytes either way.
#include "synthesis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "synthesis_lanes.h"

namespace render {

namespace {

// std::lround for |y| <= 32767, bit for bit and without the library call
// (it is most of what making a sound costs): the remainder a - trunc(a) is
// exact (Sterbenz), so comparing it with one half rounds halves away from
// zero as lround does. No branches: a noise's signs and remainders are
// random, and a mispredicted branch per sample costs more than the rest.
long round_half_away(double y) {
    const double a = std::fabs(y);
    const long t = static_cast<long>(a); // callers keep |y| far inside long's range
    const long r = t + static_cast<long>(a - static_cast<double>(t) >= 0.5);
    const long negative = static_cast<long>(std::signbit(y));
    return (r ^ -negative) + negative;
}

// Clamped to -1..1 as the vector loops clamp: a NaN (which no
// recipe makes) becomes -1 rather than an unguarded conversion.
double clamp_unit(double x) {
    x = x > -1.0 ? x : -1.0;
    return x < 1.0 ? x : 1.0;
}

void store_sample8(uint8_t* out, size_t index, double x) {
    // 1..255 for -1..1.
    out[index] = static_cast<uint8_t>(round_half_away(clamp_unit(x) * 127.0) + 128);
}

void store_sample16(uint8_t* out, size_t index, double x) {
    // -32767..32767 for -1..1, little-endian.
    const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(round_half_away(clamp_unit(x) * 32767.0)));
    out[2 * index] = static_cast<uint8_t>(u & 0xFF);
    out[2 * index + 1] = static_cast<uint8_t>(u >> 8);
}

SynthesisPath best_path() {
#if Z3D_SYNTHESIS_LANES
    return synthesis_lanes::machine_has_avx512() ? SynthesisPath::avx512
           : synthesis_lanes::machine_has_avx2() ? SynthesisPath::avx2
                                                 : SynthesisPath::portable;
#else
    return SynthesisPath::portable;
#endif
}

thread_local SynthesisPath chosen_path = best_path();

// Samples of levels x[0..n) at 8 or 16 bits: store_sample8/16 for each,
// four at a time where SSE2 is (the same operations on two doubles at once,
// so the same bytes).
void store_samples(uint8_t* out, int32_t width, const double* x, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128d low = _mm_set1_pd(-1.0);
    const __m128d high = _mm_set1_pd(1.0);
    const __m128d scale = _mm_set1_pd(width == 8 ? 127.0 : 32767.0);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d sign = _mm_set1_pd(-0.0);
    // round_half_away(clamp_unit(v) * scale) for two levels, as int32.
    auto round2 = [&](const double* v) {
        const __m128d y = _mm_mul_pd(_mm_min_pd(_mm_max_pd(_mm_loadu_pd(v), low), high), scale);
        const __m128d a = _mm_andnot_pd(sign, y);
        const __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(a));
        const __m128d r = _mm_add_pd(t, _mm_and_pd(_mm_cmpge_pd(_mm_sub_pd(a, t), half), one));
        return _mm_cvttpd_epi32(_mm_or_pd(r, _mm_and_pd(y, sign)));
    };
    for (; i + 4 <= n; i += 4) {
        const __m128i four = _mm_unpacklo_epi64(round2(x + i), round2(x + i + 2));
        const __m128i samples = _mm_packs_epi32(four, four); // within int16: no saturation
        if (width == 8) {
            const __m128i bytes = _mm_packus_epi16(_mm_add_epi16(samples, _mm_set1_epi16(128)), samples);
            const int32_t word = _mm_cvtsi128_si32(bytes);
            std::memcpy(out + i, &word, sizeof word);
        } else {
            // Little-endian, as x86 is.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * i), samples);
        }
    }
#endif
    for (; i < n; ++i) {
        if (width == 8) {
            store_sample8(out, i, x[i]);
        } else {
            store_sample16(out, i, x[i]);
        }
    }
}

// xorshift64*: the same numbers on every platform for a seed.
struct Noise {
    Noise() = default;
    explicit Noise(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {
        if (state == 0) state = 1;
    }
    static uint64_t step(uint64_t s) {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s;
    }
    double next() {
        state = step(state);
        const uint64_t r = state * 0x2545F4914F6CDD1Dull;
        return static_cast<double>(r >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }
    // The state `n` numbers on, as if next() had been called n times: the
    // shifts and xors are linear over bits, so n steps are a 64 x 64 bit
    // matrix, made from the matrices of 2^k steps. A sound made as it plays
    // starts anywhere and still gives the numbers of one made whole.
    void skip(uint64_t n) {
        static const auto powers = [] {
            std::array<std::array<uint64_t, 64>, 64> p{}; // p[k][j]: 2^k steps of bit j
            for (int j = 0; j < 64; ++j) p[0][static_cast<size_t>(j)] = step(uint64_t{1} << j);
            for (size_t k = 1; k < 64; ++k) {
                for (size_t j = 0; j < 64; ++j) p[k][j] = apply(p[k - 1], p[k - 1][j]);
            }
            return p;
        }();
        for (size_t k = 0; n != 0; ++k, n >>= 1) {
            if (n & 1) state = apply(powers[k], state);
        }
    }
    // Without a branch per bit: the bits of a state are random.
    static uint64_t apply(const std::array<uint64_t, 64>& columns, uint64_t x) {
#if Z3D_SYNTHESIS_LANES
        if (chosen_path != SynthesisPath::portable) return synthesis_lanes::apply_avx2(columns.data(), x);
#endif
        uint64_t y = 0;
        for (size_t j = 0; j < 64; ++j) y ^= columns[j] & (0 - ((x >> j) & 1));
        return y;
    }
    uint64_t state = 1;
};


} // namespace

size_t synthesized_frames(const SoundRecipe& recipe) {
    return static_cast<size_t>(std::max(1.0, std::round(recipe.duration * recipe.rate)));
}

namespace {

// Signal values x[0..n) of frames at.. of a sound of `frames` frames,
// times the recipe's amplitude and fades, stored at its width.
void shape_and_store(const SoundRecipe& recipe, size_t frames, size_t at, const double* x, size_t n, uint8_t* out) {
    const size_t width = static_cast<size_t>(recipe.width / 8);
    size_t done = 0;
#if Z3D_SYNTHESIS_LANES
    if (chosen_path == SynthesisPath::avx512) {
        done = synthesis_lanes::shape_and_store_avx512(recipe, frames, at, x, n, out);
    } else if (chosen_path == SynthesisPath::avx2) {
        done = synthesis_lanes::shape_and_store_avx2(recipe, frames, at, x, n, out);
    }
#endif
    const double fade_frames = recipe.fade * recipe.rate;
    const bool fades = fade_frames >= 1.0;
    double level[256];
    while (done < n) {
        const size_t m = std::min(n - done, std::size(level));
        for (size_t j = 0; j < m; ++j) {
            const size_t i = at + done + j;
            double envelope = 1.0;
            if (fades) {
                const double from_end = static_cast<double>(frames - 1 - i);
                envelope = std::min({1.0, static_cast<double>(i) / fade_frames, from_end / fade_frames});
            }
            level[j] = x[done + j] * recipe.amplitude * envelope;
        }
        store_samples(out + done * width, recipe.width, level, m);
        done += m;
    }
}

// Frames first..end of a signal, one call of `signal(i)` per frame in order
// (the noise is a sequence), faded and stored at the recipe's width.
template <class Signal>
void synthesize_signal(const SoundRecipe& recipe, size_t frames, size_t first, size_t end, uint8_t* out,
                       Signal&& signal) {
    const size_t width = static_cast<size_t>(recipe.width / 8);
    double x[256];
    for (size_t at = first; at < end;) {
        const size_t n = std::min(end - at, std::size(x));
        for (size_t j = 0; j < n; ++j) x[j] = signal(at + j);
        shape_and_store(recipe, frames, at, x, n, out + (at - first) * width);
        at += n;
    }
}

} // namespace

void synthesize_frames(const SoundRecipe& recipe, size_t frames, size_t first, size_t count, uint8_t* out) {
    const double rate = recipe.rate;
    const double two_pi = 2.0 * std::numbers::pi;
    const size_t end = std::min(frames, first + count);
    if (first >= end) return;
    switch (recipe.kind) {
    case SoundRecipe::Kind::tone:
        synthesize_signal(recipe, frames, first, end, out, [&](size_t i) {
            const double t = static_cast<double>(i) / rate;
            return std::sin(two_pi * recipe.frequency * t);
        });
        break;
    case SoundRecipe::Kind::noise: {
        // The generator is one chain of dependent steps. Made as a few
        // stretches side by side, each by its own generator started where
        // its stretch begins (skip is exact), the chains overlap.
        constexpr size_t LANES = synthesis_lanes::LANES;
        constexpr size_t BLOCK = synthesis_lanes::BLOCK;
        const size_t stretch = (end - first) / LANES;
        const size_t width = static_cast<size_t>(recipe.width / 8);
        // Each generator a stretch on from the one before: fewer jumps than
        // each from the start.
        std::array<Noise, LANES> lanes;
        lanes[0] = Noise(recipe.seed);
        lanes[0].skip(first);
        for (size_t k = 1; k < LANES; ++k) {
            lanes[k] = lanes[k - 1];
            lanes[k].skip(stretch);
        }
        double block[LANES][BLOCK];
        for (size_t at = 0; at < stretch;) {
            const size_t n = std::min(BLOCK, stretch - at);
            size_t made = 0;
#if Z3D_SYNTHESIS_LANES
            if (chosen_path != SynthesisPath::portable) {
                made = n - n % 4;
                uint64_t states[LANES];
                for (size_t k = 0; k < LANES; ++k) states[k] = lanes[k].state;
                if (chosen_path == SynthesisPath::avx512) {
                    synthesis_lanes::noise_avx512(states, block, made);
                } else {
                    synthesis_lanes::noise_avx2(states, block, made);
                }
                for (size_t k = 0; k < LANES; ++k) lanes[k].state = states[k];
            }
#endif
            for (size_t j = made; j < n; ++j) {
                for (size_t k = 0; k < LANES; ++k) block[k][j] = lanes[k].next();
            }
            for (size_t k = 0; k < LANES; ++k) {
                const size_t from = first + k * stretch + at;
                shape_and_store(recipe, frames, from, block[k], n, out + (from - first) * width);
            }
            at += n;
        }
        // The last lane stands where the rest begins.
        const size_t rest = first + LANES * stretch;
        synthesize_signal(recipe, frames, rest, end, out + (rest - first) * width,
                          [&](size_t) { return lanes[LANES - 1].next(); });
        break;
    }
    case SoundRecipe::Kind::chirp:
        synthesize_signal(recipe, frames, first, end, out, [&](size_t i) {
            const double t = static_cast<double>(i) / rate;
            return std::sin(two_pi * (recipe.from * t + (recipe.to - recipe.from) * t * t / (2.0 * recipe.duration)));
        });
        break;
    case SoundRecipe::Kind::file:
        synthesize_signal(recipe, frames, first, end, out, [](size_t) { return 0.0; });
        break;
    }
}

std::vector<SynthesisPath> synthesis_paths() {
    std::vector<SynthesisPath> paths{SynthesisPath::portable};
    if (best_path() >= SynthesisPath::avx2) paths.push_back(SynthesisPath::avx2);
    if (best_path() >= SynthesisPath::avx512) paths.push_back(SynthesisPath::avx512);
    return paths;
}

void use_synthesis_path(SynthesisPath path) { chosen_path = std::min(path, best_path()); }

Pcm synthesize(const SoundRecipe& recipe) {
    Pcm pcm;
    pcm.rate = recipe.rate;
    pcm.width = recipe.width;
    const size_t frames = synthesized_frames(recipe);
    auto bytes = std::make_shared<std::vector<uint8_t>>(frames * static_cast<size_t>(pcm.bytes_per_sample()), 0);
    synthesize_frames(recipe, frames, 0, frames, bytes->data());
    pcm.held = std::move(bytes);
    return pcm;
}

} // namespace render
