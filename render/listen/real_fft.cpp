// The real FFT as a complex one of half the length (even samples real, odd
// imaginary), radix 4 in Stockham order so that every stage reads and writes
// whole runs and the loops vectorise, then the split into the two halves.
#include "real_fft.h"

#include "avx2_clone.h"
#include "lanes.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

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

// The butterflies and the split, written once for a float and for four side
// by side: the same operations in the same order either way, so that the
// lanes and the ends done one at a time give the same bits.
using lanes::V;

inline V reverse(V v) { return __builtin_shufflevector(v, v, 3, 2, 1, 0); }
// Four complex values stored re, im, re, im... to and from their parts.
inline void deinterleave(const float* p, V& re, V& im) {
    const V lo = lanes::load(p), hi = lanes::load(p + 4);
    re = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
    im = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
}
inline void interleave(float* p, V re, V im) {
    lanes::store(p, __builtin_shufflevector(re, im, 0, 4, 1, 5));
    lanes::store(p + 4, __builtin_shufflevector(re, im, 2, 6, 3, 7));
}
// Rows of four to columns, in place.
inline void transpose(V& r0, V& r1, V& r2, V& r3) {
    const V t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5), t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
    const V t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5), t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    r0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

#include "fft_butterfly.inc"

// The forward split of bin k: A = Z[k], B = conj Z[m - k] and w^k in; out
// E = (A + B) / 2 and P = w^k (A - B) / 2.
template <typename T>
inline void split_forward(T ar, T ai, T br, T bi, T wr, T wi, T half, T& er, T& ei, T& pr, T& pi) {
    er = half * (ar + br);
    ei = half * (ai + bi);
    const T dr = half * (ar - br), di = half * (ai - bi);
    pr = wr * dr - wi * di;
    pi = wr * di + wi * dr;
}

// The inverse's: A = X[k], B = conj X[m - k] and w^k in; out 2E = A + B and
// Q = (A - B) conj w^k.
template <typename T>
inline void split_inverse(T ar, T ai, T br, T bi, T wr, T wi, T& er, T& ei, T& qr, T& qi) {
    er = ar + br;
    ei = ai + bi;
    const T dr = ar - br, di = ai - bi;
    qr = dr * wr + di * wi;
    qi = di * wr - dr * wi;
}

} // namespace

#if Z3D_EIGHT_LANES
// The stages eight lanes wide: AVX2 where the machine has it.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace eight {
using V = float __attribute__((vector_size(8 * sizeof(float))));
#include "fft_butterfly.inc"
#include "fft_lanes.inc"

// The first stage (stride 1): eight sub-transforms side by side, their
// outputs turned from rows of eight into runs of four, in place.
void first_stage(const float* xr, const float* xi, float* __restrict yr, float* __restrict yi, const float* w,
                 size_t q4) {
    for (size_t p = 0; p < q4; p += 8) {
        V t[6];
        twiddles(w, p, q4, t);
        const Quad<V> y = radix4(inputs(xr, xi, p, q4), t);
        const auto put = [&](float* out, const V (&v)[4]) {
            // Each half of four lanes transposed as the four-lane stage
            // does: lanes of sub-transforms p + i and p + 4 + i.
            const V t0 = __builtin_shufflevector(v[0], v[1], 0, 8, 1, 9, 4, 12, 5, 13);
            const V t1 = __builtin_shufflevector(v[0], v[1], 2, 10, 3, 11, 6, 14, 7, 15);
            const V t2 = __builtin_shufflevector(v[2], v[3], 0, 8, 1, 9, 4, 12, 5, 13);
            const V t3 = __builtin_shufflevector(v[2], v[3], 2, 10, 3, 11, 6, 14, 7, 15);
            const V r0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);  // p, p + 4
            const V r1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15); // p + 1, p + 5
            const V r2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);  // p + 2, p + 6
            const V r3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15); // p + 3, p + 7
            store(out + 4 * p, __builtin_shufflevector(r0, r1, 0, 1, 2, 3, 8, 9, 10, 11));
            store(out + 4 * p + 8, __builtin_shufflevector(r2, r3, 0, 1, 2, 3, 8, 9, 10, 11));
            store(out + 4 * p + 16, __builtin_shufflevector(r0, r1, 4, 5, 6, 7, 12, 13, 14, 15));
            store(out + 4 * p + 24, __builtin_shufflevector(r2, r3, 4, 5, 6, 7, 12, 13, 14, 15));
        };
        put(yr, y.r);
        put(yi, y.i);
    }
}

// A stage of stride 4: the butterflies of two sub-transforms side by side,
// `w4` its twiddle rows with every value four times over.
void stride_four_stage(const float* xr, const float* xi, float* __restrict yr, float* __restrict yi,
                       const float* w4, size_t q4) {
    constexpr size_t s = 4;
    for (size_t p = 0; p < q4; p += 2) {
        V t[6];
        twiddles(w4, 4 * p, 4 * q4, t);
        const Quad<V> y = radix4(inputs(xr, xi, s * p, s * q4), t);
        // Sub-transform p's outputs go to 16 p + 4 j, p + 1's sixteen on.
        const auto put = [&](float* out, const V (&v)[4]) {
            store(out + 16 * p, __builtin_shufflevector(v[0], v[1], 0, 1, 2, 3, 8, 9, 10, 11));
            store(out + 16 * p + 8, __builtin_shufflevector(v[2], v[3], 0, 1, 2, 3, 8, 9, 10, 11));
            store(out + 16 * p + 16, __builtin_shufflevector(v[0], v[1], 4, 5, 6, 7, 12, 13, 14, 15));
            store(out + 16 * p + 24, __builtin_shufflevector(v[2], v[3], 4, 5, 6, 7, 12, 13, 14, 15));
        };
        put(yr, y.r);
        put(yi, y.i);
    }
}
} // namespace eight
#pragma GCC pop_options

// The stages sixteen lanes wide: AVX-512 where the machine has it.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
namespace sixteen {
using V = float __attribute__((vector_size(16 * sizeof(float))));
#include "fft_butterfly.inc"
#include "fft_lanes.inc"

// Four rows of four blocks of four lanes to four rows of the blocks' columns:
// out[m] holds block m of v[0], v[1], v[2], v[3].
inline void transpose_blocks(const V (&v)[4], V (&out)[4]) {
    const V u0 = __builtin_shufflevector(v[0], v[1], 0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const V u1 = __builtin_shufflevector(v[0], v[1], 8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    const V u2 = __builtin_shufflevector(v[2], v[3], 0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const V u3 = __builtin_shufflevector(v[2], v[3], 8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    out[0] = __builtin_shufflevector(u0, u2, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    out[1] = __builtin_shufflevector(u0, u2, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
    out[2] = __builtin_shufflevector(u1, u3, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    out[3] = __builtin_shufflevector(u1, u3, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
}

// The first stage (stride 1): sixteen sub-transforms side by side, their
// outputs turned from rows of sixteen into runs of four.
void first_stage(const float* xr, const float* xi, float* __restrict yr, float* __restrict yi, const float* w,
                 size_t q4) {
    for (size_t p = 0; p < q4; p += 16) {
        V t[6];
        twiddles(w, p, q4, t);
        const Quad<V> y = radix4(inputs(xr, xi, p, q4), t);
        const auto put = [&](float* out, const V (&v)[4]) {
            // Within each block of four lanes, as the four-lane stage does;
            // then the blocks: sub-transform p + 4 m + i's four outputs.
            const V t0 = __builtin_shufflevector(v[0], v[1], 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
            const V t1 = __builtin_shufflevector(v[0], v[1], 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
            const V t2 = __builtin_shufflevector(v[2], v[3], 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
            const V t3 = __builtin_shufflevector(v[2], v[3], 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
            const V r[4] = {
                __builtin_shufflevector(t0, t2, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29),
                __builtin_shufflevector(t0, t2, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31),
                __builtin_shufflevector(t1, t3, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29),
                __builtin_shufflevector(t1, t3, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31)};
            V o[4];
            transpose_blocks(r, o);
            for (size_t m = 0; m < 4; ++m) store(out + 4 * p + 16 * m, o[m]);
        };
        put(yr, y.r);
        put(yi, y.i);
    }
}

// A stage of stride 4: the butterflies of four sub-transforms side by side,
// `w4` its twiddle rows with every value four times over.
void stride_four_stage(const float* xr, const float* xi, float* __restrict yr, float* __restrict yi,
                       const float* w4, size_t q4) {
    constexpr size_t s = 4;
    for (size_t p = 0; p < q4; p += 4) {
        V t[6];
        twiddles(w4, 4 * p, 4 * q4, t);
        const Quad<V> y = radix4(inputs(xr, xi, s * p, s * q4), t);
        // Sub-transform p + i's outputs go to 16 (p + i) + 4 j.
        V o[4];
        transpose_blocks(y.r, o);
        for (size_t i = 0; i < 4; ++i) store(yr + 16 * (p + i), o[i]);
        transpose_blocks(y.i, o);
        for (size_t i = 0; i < 4; ++i) store(yi + 16 * (p + i), o[i]);
    }
}
} // namespace sixteen
#pragma GCC pop_options
#endif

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
        if (stride == 4) {
            const float* rows = stage_w_.data() + stages_.back().twiddles;
            stride_four_w_.resize(4 * 6 * quarter);
            for (size_t v = 0; v < 6 * quarter; ++v) {
                for (size_t c = 0; c < 4; ++c) stride_four_w_[4 * v + c] = rows[v];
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
    constexpr size_t W = lanes::WIDTH;
    int from = 0;
    for (const Stage& stage : stages_) {
        const size_t q4 = stage.quarter;
        const size_t s = stage.stride;
        const float* xr = re_[from].data();
        const float* xi = im_[from].data();
        float* __restrict yr = re_[1 - from].data();
        float* __restrict yi = im_[1 - from].data();
        const float* w = stage_w_.data() + stage.twiddles; // rows of q4: 1r 1i 2r 2i 3r 3i
        // Sub-transform p's butterfly q reads q + s (p + j q4) and writes
        // q + s (4 p + j), j = 0..3.
        const auto scalar = [&](size_t p, size_t q) {
            Quad<float> x;
            for (size_t j = 0; j < 4; ++j) {
                x.r[j] = xr[q + s * (p + j * q4)];
                x.i[j] = xi[q + s * (p + j * q4)];
            }
            const float t[6] = {w[p], w[q4 + p], w[2 * q4 + p], w[3 * q4 + p], w[4 * q4 + p], w[5 * q4 + p]};
            const Quad<float> y = radix4(x, t);
            for (size_t j = 0; j < 4; ++j) {
                yr[q + s * (4 * p + j)] = y.r[j];
                yi[q + s * (4 * p + j)] = y.i[j];
            }
        };
#if Z3D_EIGHT_LANES
        if (machine_runs_sixteen_lanes() && (s % 16 == 0 || (s == 4 && q4 % 4 == 0) || (s == 1 && q4 % 16 == 0))) {
            if (s == 1) {
                sixteen::first_stage(xr, xi, yr, yi, w, q4);
            } else if (s == 4) {
                sixteen::stride_four_stage(xr, xi, yr, yi, stride_four_w_.data(), q4);
            } else {
                sixteen::stage(xr, xi, yr, yi, w, q4, s);
            }
            from = 1 - from;
            continue;
        }
        if (machine_runs_eight_lanes() && (s % 8 == 0 || (s == 4 && q4 % 2 == 0) || (s == 1 && q4 % 8 == 0))) {
            if (s == 1) {
                eight::first_stage(xr, xi, yr, yi, w, q4);
            } else if (s == 4) {
                eight::stride_four_stage(xr, xi, yr, yi, stride_four_w_.data(), q4);
            } else {
                eight::stage(xr, xi, yr, yi, w, q4, s);
            }
            from = 1 - from;
            continue;
        }
#endif
        if (s % W == 0) {
            // Four butterflies of one sub-transform side by side.
            for (size_t p = 0; p < q4; ++p) {
                V t[6];
                for (size_t r = 0; r < 6; ++r) t[r] = lanes::splat(w[r * q4 + p]);
                for (size_t q = 0; q < s; q += W) {
                    Quad<V> x;
                    for (size_t j = 0; j < 4; ++j) {
                        x.r[j] = lanes::load(xr + q + s * (p + j * q4));
                        x.i[j] = lanes::load(xi + q + s * (p + j * q4));
                    }
                    const Quad<V> y = radix4(x, t);
                    for (size_t j = 0; j < 4; ++j) {
                        lanes::store(yr + q + s * (4 * p + j), y.r[j]);
                        lanes::store(yi + q + s * (4 * p + j), y.i[j]);
                    }
                }
            }
        } else if (s == 1 && q4 % W == 0) {
            // The first stage: four sub-transforms side by side, their
            // outputs transposed into place.
            for (size_t p = 0; p < q4; p += W) {
                V t[6];
                for (size_t r = 0; r < 6; ++r) t[r] = lanes::load(w + r * q4 + p);
                Quad<V> x;
                for (size_t j = 0; j < 4; ++j) {
                    x.r[j] = lanes::load(xr + p + j * q4);
                    x.i[j] = lanes::load(xi + p + j * q4);
                }
                Quad<V> y = radix4(x, t);
                transpose(y.r[0], y.r[1], y.r[2], y.r[3]);
                transpose(y.i[0], y.i[1], y.i[2], y.i[3]);
                for (size_t j = 0; j < 4; ++j) {
                    lanes::store(yr + 4 * p + W * j, y.r[j]);
                    lanes::store(yi + 4 * p + W * j, y.i[j]);
                }
            }
        } else {
            for (size_t p = 0; p < q4; ++p) {
                for (size_t q = 0; q < s; ++q) scalar(p, q);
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
        // Side by side: left to itself the compiler keeps this loop scalar.
        size_t q = 0;
        for (; q + W <= s; q += W) {
            const V ar = lanes::load(xr + q), br = lanes::load(xr + q + s);
            const V ai = lanes::load(xi + q), bi = lanes::load(xi + q + s);
            lanes::store(yr + q, ar + br);
            lanes::store(yi + q, ai + bi);
            lanes::store(yr + q + s, ar - br);
            lanes::store(yi + q + s, ai - bi);
        }
        for (; q < s; ++q) {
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
    constexpr size_t W = lanes::WIDTH;
    const size_t m = half_;
    {
        float* __restrict zr = re_[0].data();
        float* __restrict zi = im_[0].data();
        size_t j = 0;
        for (; j + W <= m; j += W) {
            V r, i;
            deinterleave(time + 2 * j, r, i);
            lanes::store(zr + j, r);
            lanes::store(zi + j, i);
        }
        for (; j < m; ++j) {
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
    float* out = reinterpret_cast<float*>(spectrum);
    size_t k = 1;
    // Four bins from k up and four from m - k down at once.
    for (; k + W <= m / 2; k += W) {
        const size_t mirror = m - k - (W - 1);
        V er, ei, pr, pi;
        split_forward(lanes::load(zr + k), lanes::load(zi + k), reverse(lanes::load(zr + mirror)),
                      -reverse(lanes::load(zi + mirror)), lanes::load(split_re_.data() + k),
                      lanes::load(split_im_.data() + k), lanes::splat(0.5f), er, ei, pr, pi);
        interleave(out + 2 * k, er + pi, ei - pr);
        interleave(out + 2 * mirror, reverse(er - pi), reverse(-ei - pr));
    }
    for (; k < m / 2; ++k) {
        float er, ei, pr, pi;
        split_forward(zr[k], zi[k], zr[m - k], -zi[m - k], split_re_[k], split_im_[k], 0.5f, er, ei, pr, pi);
        spectrum[k] = {er + pi, ei - pr};
        spectrum[m - k] = {er - pi, -ei - pr};
    }
    float er, ei, pr, pi;
    split_forward(zr[m / 2], zi[m / 2], zr[m / 2], -zi[m / 2], split_re_[m / 2], split_im_[m / 2], 0.5f, er, ei, pr,
                  pi);
    spectrum[m / 2] = {er + pi, ei - pr};
}

RealFft::Parts RealFft::complex_forward() {
    const int at = half_length_transform();
    return {re_[at].data(), im_[at].data()};
}

void RealFft::inverse(const std::complex<float>* spectrum, float* time) {
    constexpr size_t W = lanes::WIDTH;
    const size_t m = half_;
    {
        // Back to Z of the half length, doubled (the result then comes out
        // scaled by n, not m), and conjugated: the inverse is the conjugate
        // of the forward transform of the conjugate. With A = X[k] and
        // B = conj X[m - k]: 2E = A + B, Q = 2O = (A - B) conj w^k, and
        // Z = 2E + i Q. Bin m - k has 2E's and Q's conjugates.
        float* __restrict zr = re_[0].data();
        float* __restrict zi = im_[0].data();
        const float* in = reinterpret_cast<const float*>(spectrum);
        const float x0 = spectrum[0].real(), xm = spectrum[m].real();
        zr[0] = x0 + xm;
        zi[0] = -(x0 - xm);
        size_t k = 1;
        for (; k + W <= m / 2; k += W) {
            const size_t mirror = m - k - (W - 1);
            V ar, ai, br, bi;
            deinterleave(in + 2 * k, ar, ai);
            deinterleave(in + 2 * mirror, br, bi);
            V er, ei, qr, qi;
            split_inverse(ar, ai, reverse(br), -reverse(bi), lanes::load(split_re_.data() + k),
                          lanes::load(split_im_.data() + k), er, ei, qr, qi);
            lanes::store(zr + k, er - qi);
            lanes::store(zi + k, -(ei + qr));
            lanes::store(zr + mirror, reverse(er + qi));
            lanes::store(zi + mirror, reverse(ei - qr));
        }
        for (; k < m / 2; ++k) {
            float er, ei, qr, qi;
            split_inverse(spectrum[k].real(), spectrum[k].imag(), spectrum[m - k].real(), -spectrum[m - k].imag(),
                          split_re_[k], split_im_[k], er, ei, qr, qi);
            zr[k] = er - qi;
            zi[k] = -(ei + qr);
            zr[m - k] = er + qi;
            zi[m - k] = ei - qr;
        }
        float er, ei, qr, qi;
        split_inverse(spectrum[m / 2].real(), spectrum[m / 2].imag(), spectrum[m / 2].real(),
                      -spectrum[m / 2].imag(), split_re_[m / 2], split_im_[m / 2], er, ei, qr, qi);
        zr[m / 2] = er - qi;
        zi[m / 2] = -(ei + qr);
    }
    const int at = half_length_transform();
    const float* zr = re_[at].data();
    const float* zi = im_[at].data();
    size_t j = 0;
    for (; j + W <= m; j += W) interleave(time + 2 * j, lanes::load(zr + j), -lanes::load(zi + j));
    for (; j < m; ++j) {
        time[2 * j] = zr[j];
        time[2 * j + 1] = -zi[j];
    }
}

} // namespace render
