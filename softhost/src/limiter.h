// The output limiter: keeps the float mix inside 16 bits without clipping.
//
// It looks `lookahead` frames ahead (the output lags by as much) so that the
// gain is already down when a peak arrives: the gain needed by every frame
// in reach is followed by a release towards unity and then averaged over
// the look-ahead, which turns every change of gain into a straight ramp and
// still never lets a frame pass the ceiling. Both channels share one gain,
// so the image does not shift while it limits.
#ifndef SOFTHOST_LIMITER_H
#define SOFTHOST_LIMITER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace softhost {

class Limiter {
public:
    static constexpr float kCeiling = 32000.0f;     // about -0.2 dB below full scale
    static constexpr double kLookaheadSeconds = 0.001;
    static constexpr double kReleaseSeconds = 0.15;  // time constant of the way back to unity

    void init(uint32_t rate);
    size_t lookahead() const { return lookahead_; }
    // Limits `frames` interleaved stereo frames in place (each leaves
    // lookahead() frames later); returns how many of them left with a gain
    // below unity.
    uint64_t process(float* interleaved, size_t frames) noexcept;

private:
    // At rest, below the ceiling: the delay alone.
    void pass_through(float* interleaved, size_t frames) noexcept;

    size_t lookahead_ = 0;
    double release_ = 0.0;
    std::vector<float> delay_;   // (lookahead + 1) stereo input frames
    std::vector<float> held_;    // lookahead stereo frames: pass_through's own
    // The least gain any frame in the ring needs, kept as a queue of the frames whose need
    // no later frame undercuts (their count and their needs ascending).
    std::vector<uint64_t> least_at_;
    std::vector<float> least_need_;
    size_t least_head_ = 0, least_size_ = 0;
    uint64_t frame_ = 0;         // frames taken in
    std::vector<float> eased_;   // released gains averaged into the output gain
    size_t at_ = 0;              // ring position of the newest frame
    size_t easing_ = 0;          // frames in eased_ below unity
    double eased_sum_ = 0.0;
    float released_ = 1.0f;      // the last released gain
};

} // namespace softhost

#endif // SOFTHOST_LIMITER_H
