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

#include "aligned_vector.h"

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

    // Takes `frames` frames of interleaved stereo and gives, for as many
    // frames latency() frames late (the first latency() frames of a stream
    // are silence), four floats per frame for L, R, C, S: into `feeds` (if
    // not null) the decode, into `powers` (if not null) the power of each
    // feed, the energy of its spectra spread over the frames they stand
    // for. The powers alone cost no inverse transforms. A stream gives the
    // same in blocks of any size, and asks for the same all along.
    void process(const int16_t* stereo, size_t frames, float* feeds, float* powers);
    void process(const float* stereo, size_t frames, float* feeds, float* powers);

    // The powers alone, as process() gives them with no feeds, but once per
    // stretch of frames that share them (a hop, or what of it this block
    // holds): appended to `runs`.
    struct PowerRun {
        float power[4];
        size_t frames;
    };
    void measure(const int16_t* stereo, size_t frames, std::vector<PowerRun>& runs);
    void measure(const float* stereo, size_t frames, std::vector<PowerRun>& runs);

    // Before the first block, for a stream whose powers alone are wanted,
    // measured over windows of a second or more: they are then measured on
    // every other spectrum, which stands alone for the frames it covers
    // (the time constants kept). The report's table costs half as much and
    // differs by about a tenth of a dB at most from the powers of every
    // spectrum (the smoothed powers, updated half as often, are noisier).
    // Each frame then goes windowed into the one spectrum it belongs to as
    // it comes (no copy of the input is kept: such a stream gives no decode,
    // and asking it for feeds throws std::logic_error), both channels are
    // transformed at once, and the matrices are worked with the law's
    // cheaper arithmetic (measured_feed_energies), which moves the table by
    // less than a thousandth of a dB.
    void measure_sparsely();

private:
    struct Fft;
    void set_time_constants();
    template <typename Sample>
    void run(const Sample* stereo, size_t frames, float* feeds, float* powers, std::vector<PowerRun>* runs);
    void spectrum_step();
    // The same spectrum for its powers alone (measured sparsely, no feeds):
    // both channels in one transform, and the cheaper arithmetic.
    void measure_step();
    // Per-bin arrays, side by side in bins_of_.
    static constexpr size_t BIN_ARRAYS = 22;
    float* bin_array(size_t which) { return bins_of_.data() + which * stride_; }

    size_t size_; // frames per spectrum
    size_t hop_;  // half of it
    size_t bins_;
    float attack_ = 0.0f; // smoothing coefficients per hop
    float release_ = 0.0f;
    float quiet_ = 0.0f; // a bin's power below which it is not steered
    std::unique_ptr<Fft> fft_;
    std::vector<float> window_; // square-root Hann: analysis and synthesis
    std::vector<float> input_;  // the last two hops, in either order, their frames interleaved
    size_t newer_ = 1;          // which half of a channel's the current hop fills
    size_t filled_ = 0;         // frames of the current hop taken
    std::vector<float> overlap_; // per feed, size_ frames being added up
    std::vector<float> ready_;   // hop_ finished frames, four feeds each
    std::vector<std::complex<float>> spectra_; // L, R, then the four feeds
    // Per bin: this spectrum's powers, their smoothed values (<L^2>, <R^2>,
    // Re <L R*>), what it is steered on, its peak and tone measures, its
    // matrix's weights and its band's powers.
    AlignedVector<float> bins_of_;
    size_t stride_ = 0;             // floats per array in bins_of_, whole lines of them
    // Per bin, its band: bins [lo, hi) and 1 / their count.
    std::vector<uint32_t> band_lo_;
    std::vector<uint32_t> band_hi_;
    std::vector<float> band_share_;
    std::vector<float> band_count_; // and the count itself
    size_t band_ = 1;               // bins on each side in a bin's band
    // Running sums of the smoothed powers, one array each, their sums from
    // the first bin on starting a line: band_sum(j)[k + 1] of bins [0, k],
    // with sums_pad_ of room before [0] and past [bins_].
    AlignedVector<double> band_sums_;
    size_t sums_pad_ = 0;
    size_t sums_stride_ = 0;
    double* band_sum(size_t j) { return band_sums_.data() + j * sums_stride_ + sums_pad_ - 1; }
    bool feeds_wanted_ = true;
    bool started_ = false;
    int32_t rate_ = 1;
    size_t analyse_every_ = 1; // spectra steered: one in so many
    uint64_t hops_ = 0;
    float last_energy_[4] = {};     // per feed, of the last spectrum
    float ready_power_[4] = {};     // per feed, per frame of the ready hop
};

} // namespace render

#endif // Z3D_RENDER_BAND_STEERING_H
