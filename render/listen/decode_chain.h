// The listening outputs of a render, made as its audio comes: the matrix
// decode, the headphone render of that decode, and the record of where the
// active decoder steered.
#ifndef Z3D_RENDER_DECODE_CHAIN_H
#define Z3D_RENDER_DECODE_CHAIN_H

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "headphones.h"
#include "matrix_decoder.h"

namespace render {

class DecodeChain {
public:
    // Receives 16-bit blocks: the decode's channels, or the two ears.
    using Pcm = std::function<void(const int16_t* interleaved, size_t frames)>;
    // Receives the same as floats on the 16-bit scale, never clamped: for
    // outputs finer than 16 bits.
    using Samples = std::function<void(const float* interleaved, size_t frames)>;

    // `head` (may be null: no headphone render) is copied. Steering is
    // measured per window of each of `steering_windows` seconds.
    DecodeChain(int32_t rate, DecodeMode mode, DecodeLayout layout, const VirtualSpeakers* head,
                std::vector<double> steering_windows = {});

    // Set before the first block: a chain that nothing receives from (a
    // passive decode, with neither sink nor headphones) does not decode.
    void on_decode(Pcm sink) { decode_sink_ = std::move(sink); }
    void on_headphones(Pcm sink) { ears_sink_ = std::move(sink); }
    void on_decode_samples(Samples sink) { decode_samples_ = std::move(sink); }
    void on_headphones_samples(Samples sink) { ears_samples_ = std::move(sink); }

    // Feeds interleaved stereo, block by block in order: the 16-bit mix, or
    // the float mix on the 16-bit scale (one of the two for a whole render).
    void add(const int16_t* stereo, size_t frames);
    void add(const float* stereo, size_t frames);
    // After the last block: hands on what the decoder and the headphone
    // render still hold (once; blocks after it are not decoded).
    void finish();

    int decode_channels() const { return decoder_.channels(); }
    // Per steering window size given, its windows (the powers the decoder
    // steered into each channel, measured on its spectra); empty for a
    // passive decode.
    std::vector<Steering> steering(size_t which) const;
    // Samples that went beyond the 16-bit range and were clamped.
    uint64_t decode_clipped() const { return decode_clipped_; }
    uint64_t headphones_clipped() const { return ears_clipped_; }

private:
    template <typename Sample>
    void feed(const Sample* stereo, size_t frames);
    template <typename Sample>
    void decode(const Sample* stereo, size_t frames); // at most CHUNK frames
    bool sounds_wanted() const;
    bool wanted() const;
    void ears(const float* stereo, size_t frames);

    MatrixDecoder decoder_;
    std::unique_ptr<HeadphoneRenderer> headphones_;
    std::optional<SteeringMeter> meter_; // none for a passive decode
    std::vector<size_t> meter_of_;       // per steering window asked for, its length in the meter
    Pcm decode_sink_;
    Pcm ears_sink_;
    Samples decode_samples_;
    Samples ears_samples_;
    std::vector<float> decoded_;
    std::vector<float> powers_; // per frame, of L, R, C, S: for the meter
    std::vector<BandSteering::PowerRun> runs_; // the same per stretch, when only they are made
    std::vector<int16_t> pcm_;
    std::vector<int16_t> ears_pcm_;
    size_t skip_ = 0;    // decoded frames still to drop: the decoder's lag
    uint64_t fed_ = 0;   // stereo frames taken
    double shortest_window_ = std::numeric_limits<double>::infinity(); // of the steering's, s
    bool finished_ = false;
    uint64_t decode_clipped_ = 0;
    uint64_t ears_clipped_ = 0;
};

} // namespace render

#endif // Z3D_RENDER_DECODE_CHAIN_H
