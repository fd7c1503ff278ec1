// The listening outputs made block by block as a render's audio comes: decode,
// headphones, steering.
#include "decode_chain.h"

#include <algorithm>
#include <limits>

namespace render {

namespace {

constexpr size_t CHUNK = 1024; // frames decoded at a time: bounded buffers
// Steering windows this long or longer are measured sparsely when no decode
// is made: the report's seconds, not the plot's points.
constexpr double SPARSE_WINDOW = 0.5; // s

} // namespace

DecodeChain::DecodeChain(int32_t rate, DecodeMode mode, DecodeLayout layout, const VirtualSpeakers* head,
                         std::vector<double> steering_windows)
    : decoder_(rate, mode, layout) {
    if (head) headphones_ = std::make_unique<HeadphoneRenderer>(*head, layout);
    if (mode == DecodeMode::active) {
        // One meter for all the lengths, in one pass; a length asked for
        // twice (the report's and the plot's, often the same) is measured once.
        std::vector<double> taken;
        for (double w : steering_windows) {
            const auto same = std::find(taken.begin(), taken.end(), w);
            meter_of_.push_back(static_cast<size_t>(same - taken.begin()));
            if (same == taken.end()) taken.push_back(w);
        }
        if (!taken.empty()) meter_.emplace(rate, taken, layout);
        for (double w : taken) shortest_window_ = std::min(shortest_window_, w);
    }
    decoded_.resize(CHUNK * static_cast<size_t>(decoder_.channels()));
    pcm_.resize(decoded_.size());
    powers_.resize(4 * CHUNK);
    // The decode lags its input; what it gives for the frames before the
    // first is dropped and finish() hands on the rest, so frame n out is
    // the decode of frame n in.
    skip_ = decoder_.latency();
}

void DecodeChain::add(const int16_t* stereo, size_t frames) { feed(stereo, frames); }
void DecodeChain::add(const float* stereo, size_t frames) { feed(stereo, frames); }

bool DecodeChain::sounds_wanted() const { return decode_sink_ || decode_samples_ || headphones_; }
bool DecodeChain::wanted() const { return meter_ || sounds_wanted(); }

template <typename Sample>
void DecodeChain::feed(const Sample* stereo, size_t frames) {
    // A passive decode is metered by nobody: without a file or ears to
    // make, nothing here needs the decode at all.
    if (!wanted() || finished_) return;
    if (fed_ == 0 && !sounds_wanted() && shortest_window_ >= SPARSE_WINDOW) decoder_.measure_sparsely();
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min(CHUNK, frames - done);
        decode(stereo + 2 * done, n);
        done += n;
    }
    fed_ += frames;
}

template <typename Sample>
void DecodeChain::decode(const Sample* stereo, size_t n) {
    // The steering is measured on the powers of the steered spectra, the
    // same whether or not the decode itself is made: then only the spectra
    // are turned back into sound.
    const bool sounds = sounds_wanted();
    if (!sounds) {
        // Only the steering: its powers a stretch at a time, not per frame.
        runs_.clear();
        decoder_.measure(stereo, n, runs_);
        size_t first = 0;
        while (skip_ > 0 && first < runs_.size()) {
            const size_t dropped = std::min(skip_, runs_[first].frames);
            runs_[first].frames -= dropped;
            skip_ -= dropped;
            if (runs_[first].frames == 0) ++first;
        }
        if (meter_ && first < runs_.size()) meter_->add_runs(runs_.data() + first, runs_.size() - first);
        return;
    }
    decoder_.process(stereo, n, decoded_.data(), meter_ ? powers_.data() : nullptr);
    const size_t dropped = std::min(skip_, n);
    skip_ -= dropped;
    if (dropped == n) return;
    const size_t channels = static_cast<size_t>(decoder_.channels());
    const size_t m = n - dropped;
    if (meter_) meter_->add_powers(powers_.data() + 4 * dropped, m);
    if (!sounds) return;
    const float* decoded = decoded_.data() + channels * dropped;
    if (decode_sink_) {
        decode_clipped_ += to_pcm16(decoded, m * channels, pcm_.data(), decoder_.mode() == DecodeMode::passive);
        decode_sink_(pcm_.data(), m);
    }
    if (decode_samples_) decode_samples_(decoded, m);
    if (headphones_) {
        headphones_->process(decoded, m, [this](const float* s, size_t f) { ears(s, f); });
    }
}

void DecodeChain::finish() {
    if (wanted() && !finished_) {
        // Silence after the end brings out the decode of the last frames: as
        // many as the decoder holds back, so that as many frames come out
        // as went in (a stream shorter than the lag included).
        const size_t tail = fed_ > 0 ? decoder_.latency() : 0;
        const std::vector<float> silence(2 * CHUNK, 0.0f);
        for (size_t done = 0; done < tail;) {
            const size_t n = std::min(CHUNK, tail - done);
            decode(silence.data(), n);
            done += n;
        }
    }
    finished_ = true;
    if (headphones_) headphones_->finish([this](const float* s, size_t f) { ears(s, f); });
}

void DecodeChain::ears(const float* stereo, size_t frames) {
    if (ears_sink_) {
        if (ears_pcm_.size() < 2 * frames) ears_pcm_.resize(2 * frames);
        ears_clipped_ += to_pcm16(stereo, 2 * frames, ears_pcm_.data());
        ears_sink_(ears_pcm_.data(), frames);
    }
    if (ears_samples_) ears_samples_(stereo, frames);
}

std::vector<Steering> DecodeChain::steering(size_t which) const {
    return meter_ && which < meter_of_.size() ? meter_->windows(meter_of_[which]) : std::vector<Steering>{};
}

} // namespace render
