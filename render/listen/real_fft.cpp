// The real FFT as a complex one of half the length (even samples real, odd
// imaginary), radix 4 in Stockham order so that every stage reads and writes
// whole runs and the loops vectorise, then the split into the two halves.
#include "real_fft.h"

#include <array>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

namespace render {

namespace {

constexpr int MAX_LOG = std::countr_zero(RealFft::MAX_SIZE);

// cos and sin of 2 pi / 2^j, each from the last by the half-angle formulas:
// square roots and quotients, correctly rounded by IEEE on every machine,
// where libm's cos and sin may differ in the last place.
const std::array<std::complex<double>, MAX_LOG + 1>& halvings() {
    static const std::array<std::complex<double>, MAX_LOG + 1> table = [] {
        std::array<std::complex<double>, MAX_LOG + 1> t{};
        t[0] = {1.0, 0.0};
        t[1] = {-1.0, 0.0};
        t[2] = {0.0, 1.0};
        for (int j = 3; j <= MAX_LOG; ++j) {
            const double c = std::sqrt((1.0 + t[j - 1].real()) / 2.0);
            t[j] = {c, t[j - 1].imag() / (2.0 * c)};
        }
        return t;
    }();
    return table;
}

std::string size_error(size_t n) {
    return "real FFT of " + std::to_string(n) + " samples: the length must be a power of two from " +
           std::to_string(RealFft::MIN_SIZE) + " to " + std::to_string(RealFft::MAX_SIZE);
}

} // namespace

std::complex<double> unit_circle(size_t k, size_t n) {
    if (n == 0 || !std::has_single_bit(n) || n > RealFft::MAX_SIZE) throw std::invalid_argument(size_error(n));
    k %= n;
    if (n < 8) {
        // Multiples of a quarter turn only: exact.
        static constexpr std::array<std::complex<double>, 4> turns{{{1, 0}, {0, 1}, {-1, 0}, {0, -1}}};
        return turns[k * 4 / n];
    }
    // Down to the first eighth of the turn, where the fewest products of
    // halvings are needed, then back by exact swaps and signs.
    const size_t quarter_turn = n / 4;
    const size_t quadrant = k / quarter_turn;
    size_t r = k % quarter_turn;
    const bool complement = r > n / 8;
    if (complement) r = quarter_turn - r;
    const int log_n = std::countr_zero(n);
    const auto& h = halvings();
    double c = 1.0, s = 0.0;
    // Bit b of r adds 2 pi 2^b / n, one of the halvings; lowest bit first.
    for (int b = 0; r != 0; ++b, r >>= 1) {
        if ((r & 1) == 0) continue;
        const std::complex<double> w = h[static_cast<size_t>(log_n - b)];
        const double cr = c * w.real() - s * w.imag();
        const double si = c * w.imag() + s * w.real();
        c = cr;
        s = si;
    }
    if (complement) std::swap(c, s);
    for (size_t q = 0; q < quadrant; ++q) {
        const double t = c;
        c = -s;
        s = t;
    }
    return {c, s};
}

RealFft::RealFft(size_t n) : n_(n), half_(n / 2) {
    if (n < MIN_SIZE || n > MAX_SIZE || !std::has_single_bit(n)) throw std::invalid_argument(size_error(n));
    // Stages of radix 4 from the whole half length down, one of radix 2 at
    // the end when its log is odd.
    size_t length = half_;
    size_t stride = 1;
    while (length >= 4) {
        const size_t quarter = length / 4;
        stages_.push_back({quarter, stride, stage_w_.size()});
        for (size_t row = 1; row <= 3; ++row) {
            const size_t base = stage_w_.size();
            stage_w_.resize(base + 2 * quarter);
            for (size_t p = 0; p < quarter; ++p) {
                // w = e^(-2 pi i / length), taken from the half length's
                // circle so that every stage's values are the same points.
                const std::complex<double> w = unit_circle(row * p * (half_ / length), half_);
                stage_w_[base + p] = static_cast<float>(w.real());
                stage_w_[base + quarter + p] = static_cast<float>(-w.imag());
            }
        }
        length = quarter;
        stride *= 4;
    }
    last_radix_two_ = length == 2;
    split_re_.resize(half_ / 2 + 1);
    split_im_.resize(half_ / 2 + 1);
    for (size_t k = 0; k <= half_ / 2; ++k) {
        const std::complex<double> w = unit_circle(k, n_);
        split_re_[k] = static_cast<float>(w.real());
        split_im_[k] = static_cast<float>(-w.imag());
    }
    for (int b = 0; b < 2; ++b) {
        re_[b].assign(half_, 0.0f);
        im_[b].assign(half_, 0.0f);
    }
}

int RealFft::half_length_transform() {
    int from = 0;
    for (const Stage& stage : stages_) {
        const size_t q4 = stage.quarter;
        const size_t s = stage.stride;
        const float* xr = re_[from].data();
        const float* xi = im_[from].data();
        float* __restrict yr = re_[1 - from].data();
        float* __restrict yi = im_[1 - from].data();
        const float* w1r = stage_w_.data() + stage.twiddles;
        const float* w1i = w1r + q4;
        const float* w2r = w1i + q4;
        const float* w2i = w2r + q4;
        const float* w3r = w2i + q4;
        const float* w3i = w3r + q4;
        // One butterfly: inputs a quarter of the sub-length apart, outputs
        // side by side, the three odd ones turned by their twiddles.
        const auto butterfly = [&](size_t p, size_t q, float c1r, float c1i, float c2r, float c2i, float c3r,
                                   float c3i) {
            const size_t ia = q + s * p, ib = ia + s * q4, ic = ib + s * q4, id = ic + s * q4;
            const float apcr = xr[ia] + xr[ic], apci = xi[ia] + xi[ic];
            const float amcr = xr[ia] - xr[ic], amci = xi[ia] - xi[ic];
            const float bpdr = xr[ib] + xr[id], bpdi = xi[ib] + xi[id];
            // i (b - d)
            const float jbmdr = xi[id] - xi[ib], jbmdi = xr[ib] - xr[id];
            const size_t o = q + s * 4 * p;
            yr[o] = apcr + bpdr;
            yi[o] = apci + bpdi;
            const float t1r = amcr - jbmdr, t1i = amci - jbmdi;
            yr[o + s] = t1r * c1r - t1i * c1i;
            yi[o + s] = t1r * c1i + t1i * c1r;
            const float t2r = apcr - bpdr, t2i = apci - bpdi;
            yr[o + 2 * s] = t2r * c2r - t2i * c2i;
            yi[o + 2 * s] = t2r * c2i + t2i * c2r;
            const float t3r = amcr + jbmdr, t3i = amci + jbmdi;
            yr[o + 3 * s] = t3r * c3r - t3i * c3i;
            yi[o + 3 * s] = t3r * c3i + t3i * c3r;
        };
        if (s == 1) {
            for (size_t p = 0; p < q4; ++p) butterfly(p, 0, w1r[p], w1i[p], w2r[p], w2i[p], w3r[p], w3i[p]);
        } else {
            for (size_t p = 0; p < q4; ++p) {
                const float c1r = w1r[p], c1i = w1i[p], c2r = w2r[p], c2i = w2i[p], c3r = w3r[p], c3i = w3i[p];
                for (size_t q = 0; q < s; ++q) butterfly(p, q, c1r, c1i, c2r, c2i, c3r, c3i);
            }
        }
        from = 1 - from;
    }
    if (last_radix_two_) {
        const size_t s = half_ / 2;
        const float* xr = re_[from].data();
        const float* xi = im_[from].data();
        float* __restrict yr = re_[1 - from].data();
        float* __restrict yi = im_[1 - from].data();
        for (size_t q = 0; q < s; ++q) {
            yr[q] = xr[q] + xr[q + s];
            yi[q] = xi[q] + xi[q + s];
            yr[q + s] = xr[q] - xr[q + s];
            yi[q + s] = xi[q] - xi[q + s];
        }
        from = 1 - from;
    }
    return from;
}

void RealFft::forward(const float* time, std::complex<float>* spectrum) {
    const size_t m = half_;
    {
        float* __restrict zr = re_[0].data();
        float* __restrict zi = im_[0].data();
        for (size_t j = 0; j < m; ++j) {
            zr[j] = time[2 * j];
            zi[j] = time[2 * j + 1];
        }
    }
    const int at = half_length_transform();
    const float* zr = re_[at].data();
    const float* zi = im_[at].data();
    // Z = E + i O, E and O the spectra of the even and odd samples. With
    // A = Z[k] and B = conj Z[m - k]: E = (A + B) / 2, D = (A - B) / 2 = i O,
    // and X[k] = E + w^k O = E - i P where P = w^k D. Bin m - k has E's and
    // P's conjugates (w^(m-k) = -conj w^k, D' = -conj D): X = conj E - i conj P.
    spectrum[0] = {zr[0] + zi[0], 0.0f};
    spectrum[m] = {zr[0] - zi[0], 0.0f};
    const auto bin = [&](size_t k, float& er, float& ei, float& pr, float& pi) {
        const float ar = zr[k], ai = zi[k];
        const float br = zr[m - k], bi = -zi[m - k];
        er = 0.5f * (ar + br);
        ei = 0.5f * (ai + bi);
        const float dr = 0.5f * (ar - br), di = 0.5f * (ai - bi);
        const float wr = split_re_[k], wi = split_im_[k];
        pr = wr * dr - wi * di;
        pi = wr * di + wi * dr;
    };
    for (size_t k = 1; k < m / 2; ++k) {
        float er, ei, pr, pi;
        bin(k, er, ei, pr, pi);
        spectrum[k] = {er + pi, ei - pr};
        spectrum[m - k] = {er - pi, -ei - pr};
    }
    {
        float er, ei, pr, pi;
        bin(m / 2, er, ei, pr, pi);
        spectrum[m / 2] = {er + pi, ei - pr};
    }
}

void RealFft::inverse(const std::complex<float>* spectrum, float* time) {
    const size_t m = half_;
    {
        // Back to Z of the half length, doubled (the result then comes out
        // scaled by n, not m), and conjugated: the inverse is the conjugate
        // of the forward transform of the conjugate. With A = X[k] and
        // B = conj X[m - k]: 2E = A + B, 2O = (A - B) conj w^k = Q, and
        // Z = 2E + i Q. Bin m - k has 2E's and Q's conjugates.
        float* __restrict zr = re_[0].data();
        float* __restrict zi = im_[0].data();
        const float x0 = spectrum[0].real(), xm = spectrum[m].real();
        zr[0] = x0 + xm;
        zi[0] = -(x0 - xm);
        const auto bin = [&](size_t k, float& er, float& ei, float& qr, float& qi) {
            const float ar = spectrum[k].real(), ai = spectrum[k].imag();
            const float br = spectrum[m - k].real(), bi = -spectrum[m - k].imag();
            er = ar + br;
            ei = ai + bi;
            const float dr = ar - br, di = ai - bi;
            const float wr = split_re_[k], wi = split_im_[k];
            qr = dr * wr + di * wi;
            qi = di * wr - dr * wi;
        };
        for (size_t k = 1; k < m / 2; ++k) {
            float er, ei, qr, qi;
            bin(k, er, ei, qr, qi);
            zr[k] = er - qi;
            zi[k] = -(ei + qr);
            zr[m - k] = er + qi;
            zi[m - k] = ei - qr;
        }
        float er, ei, qr, qi;
        bin(m / 2, er, ei, qr, qi);
        zr[m / 2] = er - qi;
        zi[m / 2] = -(ei + qr);
    }
    const int at = half_length_transform();
    const float* zr = re_[at].data();
    const float* zi = im_[at].data();
    for (size_t j = 0; j < m; ++j) {
        time[2 * j] = zr[j];
        time[2 * j + 1] = -zi[j];
    }
}

} // namespace render
