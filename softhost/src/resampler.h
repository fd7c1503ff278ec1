// The per-voice resampler: turns a 2D sample's stereo input frames into
// output frames at a step (input frames per output frame) that may change
// between any two calls, as Doppler does.
//
// The mixer decodes input frames into the resampler's own planar float
// buffer (16-bit-scaled values) and then asks for output frames:
//
//   size_t want = resampler.input_wanted(frames, step);   // <= room
//   ... decode `want` frames into input_left()/input_right(), commit(want) ...
//   size_t made = resampler.produce(out, frames, step);    // may be < frames
//
// and repeats while made < frames (the buffer holds a bounded number of
// frames, so a large step takes several rounds). The buffer keeps the
// history the kernel needs across calls, halves and mixing segments; a stop
// keeps it, reset() forgets it.
//
// Output frame 0 after reset() lies on input frame 0 (the linear law gives
// that frame exactly, the band-limited one that frame through its kernel),
// and what came before it counts as silence, so a sound started from its
// first frame keeps its attack.
#ifndef SOFTHOST_RESAMPLER_H
#define SOFTHOST_RESAMPLER_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "mix_kernels.h"
#include "simd.h"
#include "softhost/softhost.h"

namespace softhost {

// The history buffer of a voice whose step reads kernels wider than the
// Resampler's own buffer holds (steps above about 19.9: a 192 kHz sound at
// 8 kHz, Doppler at the highest rates). The application side allocates one
// for a sample the first time it sets such a rate (never the mixer) and
// keeps it until the host goes; the resampler moves its input into it when
// its step first needs it and back to its own buffer at the next reset, so
// that every other voice keeps its input in the few kilobytes a mix of many
// voices finds in cache.
struct WideHistory {
    // The widest kernel's 1024 frames on either side of the position, and
    // 2048 frames more to move on through before the buffer moves back.
    static constexpr size_t kCapacity = 4096;
    float left[kCapacity];
    float right[kCapacity];
};

class Resampler {
public:
    // Steps are 32.32 fixed point input frames per output frame.
    static constexpr uint64_t kOne = 1ull << 32;
    // Frames of planar input the resampler's own buffer holds per channel
    // (capacity(): what the buffer in use holds).
    static constexpr size_t kCapacity = 1024;

    // Builds, on the caller's thread, the band-limited kernels every step
    // between `from` and `to` reads (a glide passes through them all), so
    // that the mixer finds them built and never allocates. A kernel that is
    // not built (no memory) is stood in for by the nearest wider one that
    // is. False: some could not be built.
    static bool prepare(Resampling law, uint64_t from, uint64_t to) noexcept;
    // Whether a step reads kernels wider than the resampler's own buffer
    // holds: a voice that plays it wants a WideHistory lent to it.
    static bool wants_wide(Resampling law, uint64_t step) noexcept;
    // Lends the wide buffer a step above that moves into (null: none; a
    // buffer once lent stays lent). Without one such a step reads the widest
    // kernel the resampler's own buffer holds.
    void lend(WideHistory* wide) noexcept {
        if (wide) lent_ = wide;
    }
    size_t capacity() const noexcept { return wide_ ? WideHistory::kCapacity : kCapacity; }
    bool wide() const noexcept { return wide_; }

    // Forgets every input frame and chooses the law.
    void reset(Resampling law) noexcept;
    Resampling law() const noexcept { return law_; }

    // How many input frames to commit before produce(frames, step) can make
    // all `frames`, capped at the room left (after making room by dropping
    // history no longer needed).
    size_t input_wanted(size_t frames, uint64_t step) noexcept;
    float* input_left() noexcept { return lbuf() + fill_; }
    float* input_right() noexcept { return rbuf() + fill_; }
    size_t room() const noexcept { return capacity() - fill_; }
    // Takes the frames written at input_left()/input_right() as the next
    // input. It notes whether the right channel equals the left one, its
    // negation or its ones' complement (a mono signal, or a rear stream): the
    // kernels then run on one channel (with the same output to the bit; the
    // band-limited one for the complement to within 1e-7 of a step).
    void commit(size_t frames) noexcept;
    // The same, for frames whose relations the decoder found: `holds` the
    // detail::Mirror bits true of every one of them.
    void commit(size_t frames, unsigned holds) noexcept;
    // The same, for frames written at input_left() only: their right channel
    // is `relation` (the one left_only() answered) of the left one.
    void commit_left(size_t frames, unsigned relation) noexcept;
    // The Mirror bit under which the next frames may come without their
    // right channel (0: they may not): one that has held long enough that
    // no kernel reading them would read a right channel.
    unsigned left_only() const noexcept;
    // For a kernel that reads from buffer index `first` on: the Mirror bit
    // true of every frame from there to the last committed one, with which
    // it reads the left channel only; 0 if there is none, and then the right
    // channel is all there to read.
    unsigned mirror_for_read(size_t first) noexcept {
        const unsigned relation = mirror_from(first);
        if (relation == 0) write_right();
        return relation;
    }

    // Writes up to `frames` interleaved stereo output frames (overwriting)
    // and returns how many the committed input allowed.
    // simd: the instruction set of the loop (every one gives the same bytes).
    size_t produce(float* out, size_t frames, uint64_t step, detail::SimdPath simd = detail::SimdPath::baseline) noexcept;

    // Two band-limited voices at the same step (at most 1) and fraction (a
    // source's front and rear stream) in one pass: adds up to `frames`
    // frames of a's output times a_gains, then of b's times b_gains, to the
    // interleaved `bus`, the same values as produce() for each and
    // detail::add_voice in that order would give, to the bit, and moves
    // both positions on. Returns how many frames the committed input of
    // both allowed; 0 (nothing done) where the pair cannot go in one pass
    // (another law, a step above 1, fractions that differ).
    static size_t add_pair(float* bus, Resampler& a, const detail::GainRun& a_gains, Resampler& b,
                           const detail::GainRun& b_gains, size_t frames, uint64_t step,
                           detail::SimdPath simd = detail::SimdPath::baseline) noexcept;
    // The same, for a mixer that keeps each voice's chunks of its own: each
    // voice read under the relation (a Mirror bit, or 0) that
    // pair_relation() answered where its chunk began, as produce() reads a
    // whole call under the one it finds at its start.
    struct PairPart {
        Resampler& resampler;
        detail::GainRun gains;
        unsigned relation;
    };
    static size_t add_pair(float* bus, const PairPart& a, const PairPart& b, size_t frames, uint64_t step,
                           detail::SimdPath simd = detail::SimdPath::baseline) noexcept;
    // The relation produce() would read the next frames under at a step up
    // to 1 (mirror_for_read at the kernel's first frame).
    unsigned pair_relation() noexcept;

    // For a mixing loop that interpolates linearly in the same pass as it
    // adds to its bus: the buffer, the position (read(), frac()) and the
    // frames in it; advance() then moves the position on by `frames`
    // output frames, as produce() would have. The right channel is there to
    // read from where mirror_for_read() answered 0.
    const float* left() const noexcept { return wide_ ? lent_->left : left_.data(); }
    const float* right() const noexcept { return wide_ ? lent_->right : right_.data(); }
    size_t read() const noexcept { return read_; }
    uint32_t frac() const noexcept { return frac_; }
    size_t fill() const noexcept { return fill_; }
    void advance(size_t frames, uint64_t step) noexcept {
        const uint64_t next = static_cast<uint64_t>(frac_) + static_cast<uint64_t>(frames) * step;
        read_ += static_cast<size_t>(next >> 32);
        frac_ = static_cast<uint32_t>(next);
    }

    // Input frames on either side of a position the law reads at this step
    // (with a wide buffer lent, where the step wants one).
    static size_t reach(Resampling law, uint64_t step) noexcept;

private:
    float* lbuf() noexcept { return wide_ ? lent_->left : left_.data(); }
    float* rbuf() noexcept { return wide_ ? lent_->right : right_.data(); }
    // The index of the kernel the step reads in the buffer in use.
    int scale_here(uint64_t step) const noexcept;
    // Moves the input into the lent wide buffer.
    void widen() noexcept;
    // Drops the frames more than `keep` before the position.
    void compact(size_t keep) noexcept;
    void write_right() noexcept;
    unsigned mirror_from(size_t first) const noexcept {
        return first >= same_from_ ? detail::kSame
               : first >= opposite_from_ ? detail::kOpposite
               : first >= complement_from_ ? detail::kComplement
                                           : 0u;
    }

    Resampling law_ = Resampling::linear;
    size_t read_ = 0;   // buffer index of the input frame at or before the position
    uint32_t frac_ = 0; // the position's fraction past read_
    size_t fill_ = 0;   // frames in the buffer
    size_t same_from_ = 0;      // from this index on, right == left
    size_t opposite_from_ = 0;  // from this index on, right == -left
    size_t complement_from_ = 0;  // from this index on, right == -left - 1
    // From this index on (to fill_) the right channel was not written but is
    // the `left_only_` relation of the left one (0: every frame was written).
    size_t left_only_from_ = 0;
    unsigned left_only_ = 0;
    // On a cache line's start, so that every voice's record (a whole
    // number of lines, in an array of them) places its input alike.
    alignas(64) std::array<float, kCapacity> left_{};
    std::array<float, kCapacity> right_{};
    // The buffer's first frames that are the silence before the sound's
    // first frame (reset()): a wider buffer may add more of it in front.
    size_t silence_ = 0;
    WideHistory* lent_ = nullptr;
    bool wide_ = false;  // the input lies in *lent_
};

} // namespace softhost

#endif // SOFTHOST_RESAMPLER_H
