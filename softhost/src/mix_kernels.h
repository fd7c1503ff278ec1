// The mixer's inner loops, one per input format and per kind of output,
// each on contiguous runs and built for every SimdPath.
#ifndef SOFTHOST_MIX_KERNELS_H
#define SOFTHOST_MIX_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "simd.h"

namespace softhost::detail {

// Input formats of a 2D sample, as decode() tells them apart.
enum class InputFormat { s8, u8, s16, u16 };

// How the right channel of a run of frames follows from the left one, as
// bits: equal, negated, or the ones' complement (-left - 1) of 16-bit
// samples. A mono sound and a rear stream are such runs; the mixing loops
// then work on the left channel alone.
enum Mirror : unsigned { kSame = 1, kOpposite = 2, kComplement = 4 };

// Decodes `frames` interleaved stereo frames at `p` (16-bit ones
// little-endian) into planar floats scaled to 16 bits, and returns the
// Mirror bits that hold for every one of them. When they include `skip`
// (one bit, or 0), the right channel is not written: it follows from the
// left one.
unsigned decode(SimdPath path, InputFormat format, const uint8_t* p, size_t frames, float* left, float* right,
                unsigned skip) noexcept;

// A half of signed 16-bit frames whose right channel follows from the left
// one throughout (a mono sound, a rear stream) is kept as its left samples
// alone: half the memory to copy and to read again when it plays.
// pack_mirrored writes the left samples of `frames` frames at `in` to
// `left` (little-endian words) and returns the relation that holds over all of them (kSame
// before kOpposite before kComplement), or 0 where none does (what it
// wrote is then of no use).
unsigned pack_mirrored(SimdPath path, const uint8_t* in, size_t frames, uint8_t* left) noexcept;
// The same for frames that are each other's complement but for one
// stretch of silent frames (0, 0), as a rear stream has where its sound
// starts over: true, with the stretch [silent_from, silent_to) (empty
// where there is none), if that is what they are; false otherwise.
bool pack_complement_with_silence(SimdPath path, const uint8_t* in, size_t frames, uint8_t* left, uint32_t& silent_from,
                                  uint32_t& silent_to) noexcept;
// decode() of frames so packed with `relation`: the same floats, the same
// Mirror bits, the right channel written (from the relation) unless they
// include `skip`.
unsigned decode_packed(SimdPath path, unsigned relation, const uint8_t* in, size_t frames, float* left, float* right,
                       unsigned skip) noexcept;
// The right sample of a left one under a relation, as the frame had it.
inline int32_t mirrored_sample(unsigned relation, int32_t left) noexcept {
    return relation == kSame ? left : relation == kOpposite ? -left : -left - 1;
}

// Per-channel gains of a run: frame i of the run has gain
// start[c] + slope[c] * (first + i) (slope 0: a constant gain), or, where
// per_frame > 0, the cubic start[c] + t (slope[c] + t (bend[c] + t twist[c]))
// at t = float(first + i) x per_frame, worked out in floats in that order
// on every path (the mixer's gain ramps).
struct GainRun {
    float start[2];
    float slope[2];
    uint32_t first;
    float bend[2] = {0.0f, 0.0f};
    float twist[2] = {0.0f, 0.0f};
    float per_frame = 0.0f;
};

// Adds `frames` interleaved stereo frames of `in`, times the run's gains,
// to `bus`, and that product times `send_level` to `send` (if not null).
void add_voice(SimdPath path, float* bus, float* send, const float* in, size_t frames, const GainRun& gains,
               float send_level) noexcept;

// Interpolates linearly between the planar input frames left/right (each
// `capacity` floats long) at the positions read + (frac + i x step) / 2^32
// for i < frames (frames at most kLinearRun), the way the linear law does,
// and adds them like add_voice. `mirror` (one Mirror bit, or 0): the right
// channel is not read but follows from the left one, to the same bytes.
// Returns how many frames it mixed: fewer than asked only where a position
// would read past `capacity`.
constexpr size_t kLinearRun = 512;
// How many of `frames` positions frac + i x step (32.32, from the read
// frame) have both their neighbouring frames among the `readable` ones.
size_t linear_frames_within(size_t readable, uint32_t frac, uint64_t step, size_t frames) noexcept;
size_t add_linear(SimdPath path, float* bus, float* send, const float* left, const float* right, size_t capacity,
                  size_t read, uint32_t frac, uint64_t step, size_t frames, const GainRun& gains, float send_level,
                  unsigned mirror) noexcept;

// Two voices at the same step and fraction, at constant gains, mixed in one
// pass (a source's front and rear stream): each frame of the bus gets the
// first voice's product, then the second's, as two add_linear calls in that
// order would add them, to the bit. Returns how many frames it mixed (at
// most kPairRun, fewer where either voice's buffer ends).
constexpr size_t kPairRun = 1024;
struct LinearVoice {
    const float* left;
    const float* right;
    size_t capacity;
    size_t read;
    unsigned mirror;
    float gain[2];
};
size_t add_linear_pair(SimdPath path, float* bus, const LinearVoice& a, const LinearVoice& b, uint32_t frac,
                       uint64_t step, size_t frames) noexcept;
// The same with each voice's gains a run of their own (its `gain` is not
// read): constant or along a ramp's cubic, in one pass, to the bit of two
// add_linear calls with those runs.
size_t add_linear_pair(SimdPath path, float* bus, const LinearVoice& a, const GainRun& ga, const LinearVoice& b,
                       const GainRun& gb, uint32_t frac, uint64_t step, size_t frames) noexcept;

// Rounds `values` floats to 16 bits (to nearest, ties to even, or with
// `toward_zero` cut toward zero), saturating; NaN becomes 0. Returns how
// many were saturated, and how many were NaN in `nans` (if not null).
uint64_t to_pcm16(SimdPath path, const float* in, int16_t* out, size_t values, bool toward_zero = false,
                  uint64_t* nans = nullptr) noexcept;
// The same to nearest, ties to even, after TPDF dither (-1..1 LSB) is added
// to every value but an exact 0: value k gets the dither numbered
// index + k of the sequence `seed` chooses, so a run cut anywhere gets the
// same values as a whole one.
uint64_t to_pcm16_dithered(SimdPath path, const float* in, int16_t* out, size_t values, uint32_t seed, uint32_t index,
                           uint64_t* nans = nullptr) noexcept;

} // namespace softhost::detail

#endif // SOFTHOST_MIX_KERNELS_H
