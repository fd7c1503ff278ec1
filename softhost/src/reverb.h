// The shared reverb bus: a stereo Schroeder reverberator. Per channel a
// pre-delay line, four parallel feedback combs (each normalised to unity
// gain at DC) and two allpasses in series; the right channel's delays are a
// little longer than the left's, which decorrelates the two.
#ifndef SOFTHOST_REVERB_H
#define SOFTHOST_REVERB_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace softhost {

class Reverb {
public:
    static constexpr float kMaxPredelay = 1.0f;  // seconds
    static constexpr float kMinDecay = 0.1f;     // seconds to fall by 60 dB
    static constexpr float kMaxDecay = 30.0f;

    void init(uint32_t rate);
    // predelay and decay in seconds, already confined to their ranges.
    void configure(float predelay, float decay);
    float predelay() const { return predelay_; }
    float decay() const { return decay_; }
    // True once the tail has died away since the last audible send; the bus
    // then costs nothing until it is fed again. A send that carries only
    // silence (a voice at volume 0, a silent sound) does not feed it.
    bool idle() const { return quiet_frames_ > tail_frames_; }
    // send: interleaved stereo input; wet: interleaved stereo output
    // (overwritten). The loops flush values that have decayed far below
    // hearing to zero, so that the tail never runs on subnormal numbers
    // (which some processors handle a hundred times slower).
    void process(const float* send, float* wet, size_t frames);

private:
    struct Line {
        std::vector<float> buffer;
        size_t index = 0;
        float gain = 0.0f;
    };
    struct Channel {
        std::vector<float> predelay;
        size_t write = 0;
        Line comb[4];
        Line allpass[2];
    };
    void clear();

    uint32_t rate_ = 44100;
    float predelay_ = 0.0f;
    float decay_ = 1.0f;
    size_t predelay_frames_ = 0;
    uint64_t quiet_frames_ = ~0ull >> 1;
    uint64_t tail_frames_ = 0;
    Channel channel_[2];
};

} // namespace softhost

#endif // SOFTHOST_REVERB_H
