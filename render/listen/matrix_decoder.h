// Decodes the module's two-channel matrix (front sounds in phase in both
// channels, rear sounds in antiphase) into loudspeaker feeds, block by block.
#ifndef Z3D_RENDER_MATRIX_DECODER_H
#define Z3D_RENDER_MATRIX_DECODER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "band_steering.h"
#include "softhost/softhost.h"

namespace render {

enum class DecodeMode {
    active, // follows the dominant direction per frequency band and steers it into its channels
    passive // L, R, C = (L + R) / 2, S = (L - R) / 2
};

enum class DecodeLayout {
    lcrs,    // 4 channels: L, R, C, S
    five_one // 6 channels: L, R, C, LFE (silent), rear left, rear right
};

// "active" / "passive" and "lcrs" / "5.1", as the command line names them.
const char* mode_name(DecodeMode mode);
const char* layout_name(DecodeLayout layout);
int layout_channels(DecodeLayout layout);

// Time constants of the active decoder's power followers, per frequency bin.
constexpr double DECODER_ATTACK = 0.005;  // s
constexpr double DECODER_RELEASE = 0.150; // s

class MatrixDecoder {
public:
    MatrixDecoder(int32_t rate, DecodeMode mode, DecodeLayout layout = DecodeLayout::lcrs);

    int channels() const { return layout_channels(layout_); }
    DecodeMode mode() const { return mode_; }
    DecodeLayout layout() const { return layout_; }
    // Frames by which the decode lags its input: the active decoder's
    // spectra are that long; the passive decode is immediate (0).
    size_t latency() const { return bands_ ? bands_->latency() : 0; }

    // Decodes `frames` frames of interleaved stereo into `out`, channels()
    // floats per frame on the 16-bit scale (full scale is 32768), latency()
    // frames late. The state carries over, so a stream decodes the same in
    // blocks of any size.
    void process(const int16_t* stereo, size_t frames, float* out);
    void process(const float* stereo, size_t frames, float* out);
    // The same, and (active only) into `powers` each frame's estimated
    // power of L, R, C and S (the surround's two channels of 5.1 together),
    // four floats per frame, also latency() frames late. With `out` null,
    // only the powers: the spectra are steered but not turned back into
    // sound, which is what the report's steering costs.
    void process(const int16_t* stereo, size_t frames, float* out, float* powers);
    void process(const float* stereo, size_t frames, float* out, float* powers);

    // The powers alone (active only; nothing for a passive decode), once
    // per stretch of frames that share them: BandSteering::measure.
    void measure(const int16_t* stereo, size_t frames, std::vector<BandSteering::PowerRun>& runs) {
        if (bands_) bands_->measure(stereo, frames, runs);
    }
    void measure(const float* stereo, size_t frames, std::vector<BandSteering::PowerRun>& runs) {
        if (bands_) bands_->measure(stereo, frames, runs);
    }

    // Before the first block: only the powers will be asked for, over
    // windows of a second or more (BandSteering::measure_sparsely).
    void measure_sparsely() {
        if (bands_) bands_->measure_sparsely();
    }

private:
    template <typename Sample>
    void run(const Sample* stereo, size_t frames, float* out, float* powers);
    template <typename Sample>
    void run_passive(const Sample* stereo, size_t frames, float* out);
    void split_surround(float s, float* rear_left, float* rear_right);

    DecodeMode mode_;
    DecodeLayout layout_;
    std::unique_ptr<BandSteering> bands_; // the active decoder; none for a passive one
    // The all-pass chains that split the surround into a decorrelated pair.
    struct AllPass {
        std::vector<float> line;
        size_t at = 0;
        float gain = 0.0f;
    };
    std::array<std::array<AllPass, 3>, 2> chains_;
};

// The host's conversion to 16-bit samples (softhost::to_pcm16): rounded to
// the nearest or (`toward_zero`) cut toward zero, which keeps the passive
// decode the exact integer (L +- R) / 2; returns how many were clamped.
inline size_t to_pcm16(const float* in, size_t count, int16_t* out, bool toward_zero = false) {
    return softhost::to_pcm16(in, count, out, toward_zero ? softhost::Rounding::toward_zero : softhost::Rounding::nearest_even);
}

// RMS levels per window of a decode (what the decoder steered where), fed
// block by block. Levels in dBFS, -infinity for silence.
struct Steering {
    double start = 0.0; // s
    double end = 0.0;
    double front = 0.0; // C
    double back = 0.0;  // S (both rear channels of 5.1 together)
    double left = 0.0;  // L
    double right = 0.0; // R
};

class SteeringMeter {
public:
    SteeringMeter(int32_t rate, double window_seconds, DecodeLayout layout);
    // Windows of several lengths (the report's and the plot's) measured in
    // one pass: each frame's powers are taken once for all of them.
    SteeringMeter(int32_t rate, const std::vector<double>& window_seconds, DecodeLayout layout);
    void add(const float* decoded, size_t frames);
    // Or fed with each frame's powers of L, R, C and S (four floats a frame,
    // as MatrixDecoder gives them) instead of the decode itself.
    void add_powers(const float* powers, size_t frames);
    // Or with the powers given once per stretch of frames that share them.
    void add_runs(const BandSteering::PowerRun* runs, size_t count);
    // The windows so far of the `which`th length, the last one (if partial)
    // included; none for a length not asked for.
    std::vector<Steering> windows(size_t which = 0) const;

    // Sums of the powers of L, R, C and S (both rear channels of 5.1).
    using Sums = std::array<double, 4>;

private:
    struct Windows {
        size_t length = 1; // frames per window
        size_t in_window = 0;
        Sums sums{};
        std::vector<Steering> done;
    };
    Steering close(size_t count, const Sums& sums, uint64_t end_frame) const;
    void add_frames(const float* frames_in, size_t frames, size_t channels); // 0: powers
    void close_full_windows();

    int32_t rate_;
    DecodeLayout layout_;
    uint64_t frames_ = 0;
    std::vector<Windows> lengths_;
};

} // namespace render

#endif // Z3D_RENDER_MATRIX_DECODER_H
