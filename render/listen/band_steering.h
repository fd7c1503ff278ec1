// The active decoder's steering, frequency band by frequency band: the
// stereo is cut into short overlapping spectra, each bin steered by the law
// on its own smoothed powers, and the four feeds put back together. Sounds
// that share the moment but not the frequency (a chord of tones from all
// sides) are each steered to their own channels, and no product of two of
// them (their beats) reaches the estimate.
#ifndef Z3D_RENDER_BAND_STEERING_H
#define Z3D_RENDER_BAND_STEERING_H

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace render {

class BandSteering {
public:
    explicit BandSteering(int32_t rate);
    ~BandSteering();
    BandSteering(const BandSteering&) = delete;
    BandSteering& operator=(const BandSteering&) = delete;

    // Frames by which the feeds lag the input: one spectrum's length.
    size_t latency() const { return size_; }
    // Frames of the spectrum: a power of two near 20 ms (1024 at 44.1 kHz).
    size_t size() const { return size_; }

    // Takes `frames` frames of interleaved stereo and gives as many of the
    // feeds L, R, C, S (four floats per frame), latency() frames late: the
    // first latency() frames of a stream are silence. A stream gives the
    // same feeds in blocks of any size.
    void process(const int16_t* stereo, size_t frames, float* feeds);
    void process(const float* stereo, size_t frames, float* feeds);

private:
    struct Fft;
    template <typename Sample>
    void run(const Sample* stereo, size_t frames, float* feeds);
    void spectrum_step();

    size_t size_; // frames per spectrum
    size_t hop_;  // half of it
    size_t bins_;
    double attack_;  // smoothing coefficients per hop
    double release_;
    double quiet_; // a bin's power below which it is not steered
    std::unique_ptr<Fft> fft_;
    std::vector<float> window_; // square-root Hann: analysis and synthesis
    std::vector<float> input_;  // per channel, the last size_ frames
    size_t filled_ = 0;         // frames of the current hop taken
    std::vector<float> overlap_; // per feed, size_ frames being added up
    std::vector<float> ready_;   // hop_ finished frames, four feeds each
    std::vector<std::complex<float>> spectra_; // L, R, then the four feeds
    std::vector<double> powers_; // per bin: <L^2>, <R^2>, Re <L R*>
    size_t band_ = 1;                // bins on each side of a bin in its band
    std::vector<double> band_sums_;  // running sums of powers_ over the bins
    std::vector<double> peakness_;   // per bin, 0 (spread) to 1 (a tone)
};

} // namespace render

#endif // Z3D_RENDER_BAND_STEERING_H
