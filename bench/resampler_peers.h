// One mono stream of each resampler under comparison, behind the same small
// interface: the step (input frames per output frame) as a fraction, set
// before any block, and blocks of mono output frames pulled from a looped
// source. The host's own laws run through its internal per-voice class (the
// resampler alone, as the libraries are); libsoxr and libspeexdsp are there
// when the build found them (Z3D_HAVE_SOXR, Z3D_HAVE_SPEEXDSP).
#ifndef Z3D_BENCH_RESAMPLER_PEERS_H
#define Z3D_BENCH_RESAMPLER_PEERS_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mix_kernels.h"
#include "resampler.h"
#include "simd.h"

#if Z3D_HAVE_SOXR
#include <soxr.h>
#endif
#if Z3D_HAVE_SPEEXDSP
#include <speex/speex_resampler.h>
#endif

namespace z3d_bench {

// A signal read from the start and around again, as often as asked.
class LoopedSource {
public:
    explicit LoopedSource(std::vector<float> signal) : signal_(std::move(signal)) {
        if (signal_.empty()) throw std::invalid_argument("a resampler's source needs at least one frame");
    }
    void take(float* to, size_t frames) {
        while (frames > 0) {
            const size_t n = std::min(frames, signal_.size() - next_);
            std::copy_n(signal_.begin() + static_cast<std::ptrdiff_t>(next_), n, to);
            to += n;
            frames -= n;
            next_ = (next_ + n) % signal_.size();
        }
    }

private:
    std::vector<float> signal_;
    size_t next_ = 0;
};

class MonoResampler {
public:
    virtual ~MonoResampler() = default;
    // The step num / den; both are positive and at most 2^31.
    virtual void set_step(uint32_t num, uint32_t den) = 0;
    // Writes exactly `frames` output frames.
    virtual void produce(float* out, size_t frames) = 0;
};

inline void check_step(uint32_t num, uint32_t den) {
    if (num == 0 || den == 0 || num > (1u << 31) || den > (1u << 31))
        throw std::invalid_argument("a step needs a numerator and a denominator in 1..2^31, not " + std::to_string(num) + "/" +
                                    std::to_string(den));
}

// The host's per-voice resampler, fed as the mixer feeds a mono sound (the
// right channel follows from the left, so it is mostly not written); its
// stereo output's left channel is the stream.
class SofthostResampler final : public MonoResampler {
public:
    SofthostResampler(softhost::Resampling law, LoopedSource source) : source_(std::move(source)) {
        resampler_.reset(law);
        simd_ = softhost::detail::choose_simd_path();
    }
    void set_step(uint32_t num, uint32_t den) override {
        check_step(num, den);
        const uint64_t step = (static_cast<uint64_t>(num) << 32) / den;
        // The kernels a step reads are built outside the mixing, as the host does.
        if (!softhost::Resampler::prepare(resampler_.law(), step_, step))
            throw std::runtime_error("no memory for the host's resampling kernels");
        step_ = step;
    }
    void produce(float* out, size_t frames) override {
        while (frames > 0) {
            const size_t n = std::min(frames, kChunk);
            for (size_t want = resampler_.input_wanted(n, step_); want > 0; want = resampler_.input_wanted(n, step_)) {
                source_.take(resampler_.input_left(), want);
                if (resampler_.left_only() == softhost::detail::kSame) {
                    resampler_.commit_left(want, softhost::detail::kSame);
                } else {
                    std::copy_n(resampler_.input_left(), want, resampler_.input_right());
                    resampler_.commit(want, softhost::detail::kSame);
                }
            }
            const size_t made = resampler_.produce(stereo_.data(), n, step_, simd_);
            if (made == 0) throw std::runtime_error("the host's resampler made no frame from the input it asked for");
            for (size_t i = 0; i < made; ++i) out[i] = stereo_[2 * i];
            out += made;
            frames -= made;
        }
    }

private:
    static constexpr size_t kChunk = 512;  // the mixer's round of a voice
    LoopedSource source_;
    softhost::Resampler resampler_;
    softhost::detail::SimdPath simd_ = softhost::detail::SimdPath::baseline;
    uint64_t step_ = softhost::Resampler::kOne;
    std::array<float, 2 * kChunk> stereo_{};
};

// Both libraries take input in blocks and keep what they have not used yet
// to themselves or hand it back; this keeps one block of the source pending.
class PendingInput {
public:
    explicit PendingInput(LoopedSource source) : source_(std::move(source)) {}
    const float* data() {
        if (pending_ == 0) {
            source_.take(block_.data(), block_.size());
            at_ = 0;
            pending_ = block_.size();
        }
        return block_.data() + at_;
    }
    size_t pending() const { return pending_; }
    void used(size_t frames) {
        frames = std::min(frames, pending_);
        at_ += frames;
        pending_ -= frames;
    }

private:
    LoopedSource source_;
    std::array<float, 256> block_{};
    size_t at_ = 0;
    size_t pending_ = 0;
};

// Guards the libraries' loops: a call that neither takes input nor makes
// output many times over means the library is stuck.
inline void check_progress(size_t& idle_calls, size_t used, size_t made, const char* library) {
    idle_calls = used == 0 && made == 0 ? idle_calls + 1 : 0;
    if (idle_calls > 16) throw std::runtime_error(std::string(library) + " neither took input nor made output");
}

#if Z3D_HAVE_SOXR
// libsoxr's variable-rate mode: its high quality (the mode takes no other),
// ratio changes taking effect at once (no slew), as the host's step does.
// It is made for steps up to `max_step`.
class SoxrResampler final : public MonoResampler {
public:
    SoxrResampler(double max_step, LoopedSource source) : input_(std::move(source)) {
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        soxr_ = soxr_create(max_step, 1.0, 1, &error, nullptr, &quality, &runtime);
        if (error || !soxr_) throw std::runtime_error(std::string("soxr_create: ") + soxr_strerror(error));
    }
    ~SoxrResampler() override { soxr_delete(soxr_); }
    SoxrResampler(const SoxrResampler&) = delete;
    SoxrResampler& operator=(const SoxrResampler&) = delete;

    void set_step(uint32_t num, uint32_t den) override {
        check_step(num, den);
        const soxr_error_t error = soxr_set_io_ratio(soxr_, static_cast<double>(num) / den, 0);
        if (error) throw std::runtime_error(std::string("soxr_set_io_ratio: ") + soxr_strerror(error));
    }
    void produce(float* out, size_t frames) override {
        size_t idle = 0;
        while (frames > 0) {
            const float* in = input_.data();
            size_t used = 0, made = 0;
            const soxr_error_t error = soxr_process(soxr_, in, input_.pending(), &used, out, frames, &made);
            if (error) throw std::runtime_error(std::string("soxr_process: ") + soxr_strerror(error));
            made = std::min(made, frames);
            input_.used(used);
            out += made;
            frames -= made;
            check_progress(idle, used, made, "libsoxr");
        }
    }

private:
    PendingInput input_;
    soxr_t soxr_ = nullptr;
};
#endif

#if Z3D_HAVE_SPEEXDSP
// libspeexdsp's resampler at a quality of 0..10, its ratio a fraction.
class SpeexResampler final : public MonoResampler {
public:
    SpeexResampler(int quality, LoopedSource source) : input_(std::move(source)) {
        int error = 0;
        state_ = speex_resampler_init_frac(1, 1, 1, 1, 1, quality, &error);
        if (error != RESAMPLER_ERR_SUCCESS || !state_)
            throw std::runtime_error(std::string("speex_resampler_init_frac: ") + speex_resampler_strerror(error));
    }
    ~SpeexResampler() override { speex_resampler_destroy(state_); }
    SpeexResampler(const SpeexResampler&) = delete;
    SpeexResampler& operator=(const SpeexResampler&) = delete;

    void set_step(uint32_t num, uint32_t den) override {
        check_step(num, den);
        const int error = speex_resampler_set_rate_frac(state_, num, den, num, den);
        if (error != RESAMPLER_ERR_SUCCESS)
            throw std::runtime_error("speex_resampler_set_rate_frac(" + std::to_string(num) + "/" + std::to_string(den) +
                                     "): error " + std::to_string(error) + " (" + speex_resampler_strerror(error) + ")");
    }
    void produce(float* out, size_t frames) override {
        size_t idle = 0;
        while (frames > 0) {
            const float* in = input_.data();
            spx_uint32_t used = static_cast<spx_uint32_t>(input_.pending());
            spx_uint32_t made = static_cast<spx_uint32_t>(std::min<size_t>(frames, 1u << 20));
            const int error = speex_resampler_process_float(state_, 0, in, &used, out, &made);
            if (error != RESAMPLER_ERR_SUCCESS)
                throw std::runtime_error(std::string("speex_resampler_process_float: ") + speex_resampler_strerror(error));
            const size_t n = std::min<size_t>(made, frames);
            input_.used(used);
            out += n;
            frames -= n;
            check_progress(idle, used, n, "libspeexdsp");
        }
    }

private:
    PendingInput input_;
    SpeexResamplerState* state_ = nullptr;
};
#endif

// A resampler under comparison: its name in the tables, and how to make a
// stream of it on a source.
struct Contender {
    std::string name;
    std::unique_ptr<MonoResampler> (*make)(LoopedSource);
};

inline std::vector<Contender> contenders() {
    std::vector<Contender> all = {
        {"softhost linear",
         [](LoopedSource s) -> std::unique_ptr<MonoResampler> {
             return std::make_unique<SofthostResampler>(softhost::Resampling::linear, std::move(s));
         }},
        {"softhost sinc",
         [](LoopedSource s) -> std::unique_ptr<MonoResampler> {
             return std::make_unique<SofthostResampler>(softhost::Resampling::sinc, std::move(s));
         }},
    };
#if Z3D_HAVE_SOXR
    // Made for steps up to 1 (sounds at up to the output's rate), which
    // covers every step measured here.
    all.push_back({"soxr VR (HQ)", [](LoopedSource s) -> std::unique_ptr<MonoResampler> {
                       return std::make_unique<SoxrResampler>(1.0, std::move(s));
                   }});
#endif
#if Z3D_HAVE_SPEEXDSP
    all.push_back({"speex q10", [](LoopedSource s) -> std::unique_ptr<MonoResampler> {
                       return std::make_unique<SpeexResampler>(10, std::move(s));
                   }});
    all.push_back({"speex q5", [](LoopedSource s) -> std::unique_ptr<MonoResampler> {
                       return std::make_unique<SpeexResampler>(5, std::move(s));
                   }});
#endif
    return all;
}

// The libraries this build left out, for the report.
inline std::vector<std::string> missing_contenders() {
    std::vector<std::string> missing;
#if !Z3D_HAVE_SOXR
    missing.push_back("libsoxr (libsoxr-dev was not found when the benchmarks were configured)");
#endif
#if !Z3D_HAVE_SPEEXDSP
    missing.push_back("libspeexdsp (libspeexdsp-dev was not found when the benchmarks were configured)");
#endif
    return missing;
}

} // namespace z3d_bench

#endif // Z3D_BENCH_RESAMPLER_PEERS_H
