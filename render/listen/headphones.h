// Plays a decode through virtual loudspeakers into two ears: each channel
// convolved with its speakers' head-related impulse responses, by FFT in
// uniform partitions so that a live stream waits one block at most.
#ifndef Z3D_RENDER_HEADPHONES_H
#define Z3D_RENDER_HEADPHONES_H

#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "hrtf.h"
#include "matrix_decoder.h"

namespace render {

constexpr size_t HEADPHONE_BLOCK = 256; // frames per partition
// The ears play 6 dB below the decode: a head's resonances lift some bands
// of a nearby speaker by about that much, and a decode near full scale
// would clip there.
constexpr float HEADPHONE_GAIN = 0.5f;

class HeadphoneRenderer {
public:
    // The decode comes in `layout`: with lcrs the surround feeds both rear
    // speakers at -3 dB each (a phantom straight behind); with 5.1 each rear
    // channel feeds its own speaker and the LFE is not played.
    HeadphoneRenderer(const VirtualSpeakers& speakers, DecodeLayout layout, size_t block = HEADPHONE_BLOCK);
    ~HeadphoneRenderer();
    HeadphoneRenderer(const HeadphoneRenderer&) = delete;
    HeadphoneRenderer& operator=(const HeadphoneRenderer&) = delete;

    // Receives the ears as interleaved stereo floats on the decode's scale.
    using Sink = std::function<void(const float* stereo, size_t frames)>;

    // Takes `frames` frames of the decode (interleaved, layout channels) and
    // passes on every block it completes: frame n out is the ears at frame n
    // in, so the output lines up with the input and runs one block behind.
    void process(const float* decoded, size_t frames, const Sink& sink);
    // Passes on what is left of a last, partial block.
    void finish(const Sink& sink);

private:
    struct Fft;
    void run_block(size_t frames, const Sink& sink);

    size_t block_;
    size_t inputs_;     // decode channels
    size_t partitions_; // of each response
    size_t bins_;       // block + 1
    std::unique_ptr<Fft> fft_;
    // Per input and ear, per partition, the response's spectrum.
    std::vector<std::complex<float>> responses_;
    // Per input, the spectra of its last `partitions_` blocks (a ring).
    std::vector<std::complex<float>> history_;
    size_t newest_ = 0;
    std::vector<float> previous_; // per input, the block before the current one
    std::vector<float> pending_;  // per input, the frames of the block being filled
    size_t filled_ = 0;
    std::vector<std::complex<float>> sum_;
    std::vector<float> ears_; // interleaved output of one block
};

} // namespace render

#endif // Z3D_RENDER_HEADPHONES_H
