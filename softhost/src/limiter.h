// The output limiter: keeps the float mix inside 16 bits without clipping,
// and without touching a mix that stays inside them.
//
// Each frame needs the gain ceiling / |peak| when its louder channel passes
// the ceiling, else none. The output lags the input by the look-ahead, so
// the gain can be down before a loud frame leaves:
//   hold     the least need of the last look-ahead + hold frames, so the
//            gain stays put between the peaks of a sustained loud tone;
//   release  above that, the gain climbs back towards unity exponentially;
//   attack   the released gains pass two running averages (a triangular
//            window as long as the look-ahead): a drop in gain becomes a
//            smooth S-curve (continuous slope) that reaches the needed
//            value exactly when the loud frame leaves, and the release
//            leaves without a corner.
// Every average covers only gains that allow the frame leaving, so the gain
// never lets a frame pass the ceiling; a final clamp guards against the
// last rounding. The released gains are kept in fixed point (2^-30 units)
// and averaged in integers: exact, with no drift over hours of limiting.
// Both channels share one gain, so the image does not shift while it limits.
#ifndef SOFTHOST_LIMITER_H
#define SOFTHOST_LIMITER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace softhost {

class Limiter {
public:
    static constexpr float kFullScale = 32767.0f;    // the largest 16-bit value
    static constexpr double kLookaheadSeconds = 0.002;
    static constexpr double kHoldSeconds = 0.025;     // half the period of a 20 Hz tone
    static constexpr double kReleaseSeconds = 0.100;  // time constant of the way back to unity

    // `ceiling`: the largest magnitude a frame may leave with (the host
    // leaves room for dither below full scale); confined to 1..kFullScale.
    void init(uint32_t rate, float ceiling = kFullScale);
    size_t lookahead() const { return lookahead_; }
    float ceiling() const { return ceiling_; }
    // Limits `frames` interleaved stereo frames in place (each leaves
    // lookahead() frames later); returns how many of them left with a gain
    // below unity. A value that is not a finite number needs no gain and
    // leaves as 0 while the limiter works (at rest it passes as it came).
    uint64_t process(float* interleaved, size_t frames) noexcept;
    // The same for a block whose detail::peak_of() the caller has already.
    uint64_t process(float* interleaved, size_t frames, float block_peak) noexcept;

private:
    static constexpr uint32_t kUnity = 1u << 30;  // a released gain of 1 in fixed point
    static constexpr size_t kChunk = 1024;        // frames the working path takes at a time
    static constexpr float kNoNeed = 1.0f;        // a frame's need when it needs none

    bool at_rest() const noexcept;
    // At rest, below the ceiling: the delay alone.
    void pass_through(float* interleaved, size_t frames) noexcept;
    // The working path over at most kChunk frames.
    uint64_t limit_chunk(float* interleaved, size_t frames) noexcept;

    float ceiling_ = kFullScale;
    size_t lookahead_ = 0;
    size_t window_ = 0;          // frames whose needs the hold covers
    double release_ = 0.0;       // per-frame share of the way to unity
    std::vector<float> tail_;    // the lookahead stereo frames still to leave, oldest first
    std::vector<float> held_;    // lookahead stereo frames: pass_through's own
    std::vector<float> line_;    // tail_ then a chunk's frames: the delay as one run
    std::vector<float> need_;    // each frame's need in a chunk
    uint64_t frame_ = 0;         // frames taken in
    uint64_t needed_until_ = 0;  // the hold covers no need from this frame on
    // The hold's least need by segments of window_ frames (van Herk /
    // Gil-Werman): the least need of the window ending at a frame is the
    // lesser of the least need of its segment so far and the least need of
    // the previous segment from the frame's place on.
    std::vector<float> segment_;  // the current segment's needs by place
    std::vector<float> suffix_;   // the previous segment's least needs from each place (and kNoNeed past its end)
    float prefix_ = kNoNeed;      // the current segment's least need so far
    size_t place_ = 0;            // frame_ modulo window_
    double released_ = 1.0;      // the last released gain
    double hold_before_ = 1.0;   // the hold of the last frame
    // The two running averages: the last `first_` released gains and the
    // last `second_` sums of the first, each run oldest first ahead of a
    // chunk's own, with their totals.
    size_t first_ = 1, second_ = 1;
    std::vector<uint32_t> first_line_;
    std::vector<uint64_t> second_line_;
    uint64_t first_sum_ = 0, second_sum_ = 0;
    uint64_t unity_sum_ = 0;     // second_sum_ at unity
};

} // namespace softhost

#endif // SOFTHOST_LIMITER_H
