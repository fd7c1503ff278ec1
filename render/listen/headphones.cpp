// The decode played through virtual loudspeakers into two ears, by partitioned
// FFT convolution.
#include "headphones.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <numbers>

#include <fftw3.h>

#include "fftw_planner.h"

namespace render {

namespace {

// Plans are made by estimate only, so that a render gives the same bits
// every time; once made, they are safe to run from any thread.
std::mutex& planner() { return fftw_planner(); }

template <typename T>
struct FftwBuffer {
    T* data = nullptr;
    explicit FftwBuffer(size_t n) : data(static_cast<T*>(fftwf_malloc(sizeof(T) * n))) {
        if (!data) throw std::bad_alloc();
        std::memset(static_cast<void*>(data), 0, sizeof(T) * n);
    }
    ~FftwBuffer() { fftwf_free(data); }
    FftwBuffer(const FftwBuffer&) = delete;
    FftwBuffer& operator=(const FftwBuffer&) = delete;
};

} // namespace

struct HeadphoneRenderer::Fft {
    size_t size;
    FftwBuffer<float> time;
    FftwBuffer<fftwf_complex> freq;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    explicit Fft(size_t n) : size(n), time(n), freq(n / 2 + 1) {
        std::lock_guard<std::mutex> lock(planner());
        const int in = static_cast<int>(n);
        forward = fftwf_plan_dft_r2c_1d(in, time.data, freq.data, FFTW_ESTIMATE);
        inverse = fftwf_plan_dft_c2r_1d(in, freq.data, time.data, FFTW_ESTIMATE);
        if (!forward || !inverse) {
            if (forward) fftwf_destroy_plan(forward);
            if (inverse) fftwf_destroy_plan(inverse);
            throw std::bad_alloc();
        }
    }
    ~Fft() {
        std::lock_guard<std::mutex> lock(planner());
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
    }
    std::complex<float>* spectrum() { return reinterpret_cast<std::complex<float>*>(freq.data); }
};

HeadphoneRenderer::HeadphoneRenderer(const VirtualSpeakers& speakers, DecodeLayout layout, size_t block)
    : block_(std::max<size_t>(16, block)), inputs_(static_cast<size_t>(layout_channels(layout))),
      bins_(block_ + 1), fft_(std::make_unique<Fft>(2 * block_)) {
    // What each decode channel sends to each speaker; one response per
    // channel and ear is their sum, since convolution is linear.
    const float half = static_cast<float>(std::numbers::sqrt2 / 2.0);
    struct Feed {
        size_t channel;
        const EarResponses* speaker;
        float gain;
    };
    std::vector<Feed> feeds = {{0, &speakers.left, 1.0f}, {1, &speakers.right, 1.0f}, {2, &speakers.centre, 1.0f}};
    if (layout == DecodeLayout::lcrs) {
        feeds.push_back({3, &speakers.rear_left, half});
        feeds.push_back({3, &speakers.rear_right, half});
    } else {
        feeds.push_back({4, &speakers.rear_left, 1.0f});
        feeds.push_back({5, &speakers.rear_right, 1.0f});
    }
    size_t length = 1;
    for (const Feed& f : feeds) length = std::max({length, f.speaker->left.size(), f.speaker->right.size()});
    partitions_ = (length + block_ - 1) / block_;
    std::vector<float> combined(inputs_ * 2 * partitions_ * block_, 0.0f);
    for (const Feed& f : feeds) {
        const std::vector<float>* ears[2] = {&f.speaker->left, &f.speaker->right};
        for (size_t e = 0; e < 2; ++e) {
            float* dst = combined.data() + (f.channel * 2 + e) * partitions_ * block_;
            for (size_t i = 0; i < ears[e]->size(); ++i) dst[i] += f.gain * (*ears[e])[i];
        }
    }
    // Each partition zero-padded to the FFT size; 1/N of the inverse and the
    // headroom folded in.
    responses_.assign(inputs_ * 2 * partitions_ * bins_, {});
    const float scale = HEADPHONE_GAIN / static_cast<float>(2 * block_);
    for (size_t ce = 0; ce < inputs_ * 2; ++ce) {
        for (size_t p = 0; p < partitions_; ++p) {
            std::fill(fft_->time.data, fft_->time.data + 2 * block_, 0.0f);
            const float* src = combined.data() + (ce * partitions_ + p) * block_;
            for (size_t i = 0; i < block_; ++i) fft_->time.data[i] = src[i] * scale;
            fftwf_execute(fft_->forward);
            std::copy(fft_->spectrum(), fft_->spectrum() + bins_, responses_.begin() + (ce * partitions_ + p) * bins_);
        }
    }
    history_.assign(inputs_ * partitions_ * bins_, {});
    previous_.assign(inputs_ * block_, 0.0f);
    pending_.assign(inputs_ * block_, 0.0f);
    sum_.assign(bins_, {});
    ears_.assign(2 * block_, 0.0f);
}

HeadphoneRenderer::~HeadphoneRenderer() = default;

void HeadphoneRenderer::process(const float* decoded, size_t frames, const Sink& sink) {
    for (size_t i = 0; i < frames; ++i) {
        for (size_t c = 0; c < inputs_; ++c) pending_[c * block_ + filled_] = decoded[i * inputs_ + c];
        if (++filled_ == block_) {
            run_block(block_, sink);
            filled_ = 0;
        }
    }
}

void HeadphoneRenderer::finish(const Sink& sink) {
    if (filled_ == 0) return;
    for (size_t c = 0; c < inputs_; ++c) std::fill(pending_.begin() + c * block_ + filled_, pending_.begin() + (c + 1) * block_, 0.0f);
    run_block(filled_, sink);
    filled_ = 0;
}

// Overlap-save: the FFT of [previous block, this block] times a partition's
// spectrum gives, in its second half, that partition's share of this block.
// The spectra of the last blocks are kept, so the partition p of every
// response meets the input of p blocks ago.
void HeadphoneRenderer::run_block(size_t frames, const Sink& sink) {
    newest_ = (newest_ + 1) % partitions_;
    for (size_t c = 0; c < inputs_; ++c) {
        float* t = fft_->time.data;
        std::copy(previous_.begin() + c * block_, previous_.begin() + (c + 1) * block_, t);
        std::copy(pending_.begin() + c * block_, pending_.begin() + (c + 1) * block_, t + block_);
        std::copy(pending_.begin() + c * block_, pending_.begin() + (c + 1) * block_, previous_.begin() + c * block_);
        fftwf_execute(fft_->forward);
        std::copy(fft_->spectrum(), fft_->spectrum() + bins_, history_.begin() + (c * partitions_ + newest_) * bins_);
    }
    for (size_t e = 0; e < 2; ++e) {
        std::fill(sum_.begin(), sum_.end(), std::complex<float>{});
        for (size_t c = 0; c < inputs_; ++c) {
            for (size_t p = 0; p < partitions_; ++p) {
                const size_t slot = (newest_ + partitions_ - p) % partitions_;
                const std::complex<float>* x = history_.data() + (c * partitions_ + slot) * bins_;
                const std::complex<float>* h = responses_.data() + ((c * 2 + e) * partitions_ + p) * bins_;
                // By hand: std::complex's product checks for infinities at every bin.
                float* acc = reinterpret_cast<float*>(sum_.data());
                const float* xf = reinterpret_cast<const float*>(x);
                const float* hf = reinterpret_cast<const float*>(h);
                for (size_t k = 0; k < bins_; ++k) {
                    const float xr = xf[2 * k], xi = xf[2 * k + 1], hr = hf[2 * k], hi = hf[2 * k + 1];
                    acc[2 * k] += xr * hr - xi * hi;
                    acc[2 * k + 1] += xr * hi + xi * hr;
                }
            }
        }
        std::copy(sum_.begin(), sum_.end(), fft_->spectrum());
        fftwf_execute(fft_->inverse);
        for (size_t i = 0; i < frames; ++i) ears_[2 * i + e] = fft_->time.data[block_ + i];
    }
    sink(ears_.data(), frames);
}

} // namespace render
