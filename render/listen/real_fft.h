// A real FFT that gives the same bits on every machine: the active decoder
// promises the same four feeds on arm and x86, and a tuned library's
// per-machine kernels round differently. Plain float operations in a fixed
// order (the build keeps them unfused), twiddles from a table worked out with
// square roots and products alone, which IEEE rounds exactly alike anywhere.
//
// The conventions are the usual unnormalised ones: forward takes n real
// samples to bins 0..n/2 of sum x[t] e^(-2 pi i k t / n); inverse takes those
// bins back to n samples scaled by n (the imaginary parts of bins 0 and n/2
// are taken as zero).
#ifndef Z3D_RENDER_REAL_FFT_H
#define Z3D_RENDER_REAL_FFT_H

#include <complex>
#include <cstddef>
#include <vector>

#include "aligned_vector.h"

namespace render {

class RealFft {
public:
    // Lengths it takes: powers of two from MIN_SIZE to MAX_SIZE; any other
    // throws std::invalid_argument saying so.
    static constexpr size_t MIN_SIZE = 4;
    static constexpr size_t MAX_SIZE = size_t{1} << 20;

    explicit RealFft(size_t n);

    size_t size() const { return n_; }
    size_t bins() const { return n_ / 2 + 1; }

    // `time` holds size() samples, `spectrum` bins() values; they may not
    // overlap. Neither call allocates.
    void forward(const float* time, std::complex<float>* spectrum);
    void inverse(const std::complex<float>* spectrum, float* time);

    // The complex transform of size() / 2 points that forward() is made
    // from, for a caller with two real signals of that length (one the real
    // parts, the other the imaginary), who parts their spectra itself: it
    // fills the size() / 2 values of complex_re() and complex_im(), then
    // complex_forward() transforms them in the object's own buffers (the
    // input is overwritten) and says where the result stands.
    struct Parts {
        const float* re;
        const float* im;
    };
    float* complex_re() { return re_[0].data(); }
    float* complex_im() { return im_[0].data(); }
    Parts complex_forward();

private:
    struct Stage {
        size_t quarter; // a quarter of this stage's sub-length
        size_t stride;  // distance between the sub-transforms it interleaves
        size_t twiddles; // where its three twiddle rows start in stage_w_
    };
    // The complex transform of half the length on re_/im_; returns which
    // pair of buffers (0 or 1) holds the result.
    int half_length_transform();

    size_t n_;
    size_t half_;
    std::vector<Stage> stages_;
    bool last_radix_two_ = false;
    // Per stage, rows of re and im for w^p, w^2p and w^3p.
    std::vector<float> stage_w_;
    // The stage of stride 4's rows with each value four times over, as the
    // eight-lane loop takes two sub-transforms at once.
    std::vector<float> stride_four_w_;
    // e^(-2 pi i k / n) for k up to half_ / 2, re then im: the split into even
    // and odd samples.
    std::vector<float> split_re_, split_im_;
    // Two pairs of buffers the stages pass between them.
    AlignedVector<float> re_[2], im_[2];
};

// cos and sin of 2 pi k / n, n a power of two up to RealFft::MAX_SIZE, the same
// bits everywhere (within a few units of the last place of double).
std::complex<double> unit_circle(size_t k, size_t n);

} // namespace render

#endif // Z3D_RENDER_REAL_FFT_H
