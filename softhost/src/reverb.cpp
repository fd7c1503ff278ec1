#include "reverb.h"

#include <algorithm>
#include <cmath>

namespace softhost {

namespace {

// Mutually prime comb lengths in the classic range of 30..45 ms keep the
// echo density even; the allpasses then smear each echo.
constexpr double kCombSeconds[4] = {0.0297, 0.0371, 0.0411, 0.0437};
constexpr double kAllpassSeconds[2] = {0.0050, 0.0017};
constexpr float kAllpassGain = 0.7f;
constexpr double kRightSpread = 0.00052;  // seconds added to every right-channel line
// In 16-bit units (1 is one step of the output): a send below kSilent feeds
// nothing audible; loop values below kFlush are 300 dB below a step.
constexpr float kSilent = 1.0f / 1024;
constexpr float kFlush = 1.0e-15f;

inline float flushed(float v) { return std::fabs(v) < kFlush ? 0.0f : v; }

size_t frames_of(double seconds, uint32_t rate) {
    return std::max<size_t>(1, static_cast<size_t>(seconds * rate + 0.5));
}

} // namespace

void Reverb::init(uint32_t rate) {
    rate_ = rate;
    for (int c = 0; c < 2; ++c) {
        Channel& ch = channel_[c];
        const double spread = c == 0 ? 0.0 : kRightSpread;
        ch.predelay.assign(frames_of(kMaxPredelay, rate) + 1, 0.0f);
        ch.write = 0;
        for (int i = 0; i < 4; ++i) {
            ch.comb[i].buffer.assign(frames_of(kCombSeconds[i] + spread, rate), 0.0f);
            ch.comb[i].index = 0;
        }
        for (int i = 0; i < 2; ++i) {
            ch.allpass[i].buffer.assign(frames_of(kAllpassSeconds[i] + spread, rate), 0.0f);
            ch.allpass[i].index = 0;
            ch.allpass[i].gain = kAllpassGain;
        }
    }
    configure(0.0f, 1.0f);
    quiet_frames_ = ~0ull >> 1;
}

void Reverb::configure(float predelay, float decay) {
    predelay_ = std::clamp(predelay, 0.0f, kMaxPredelay);
    decay_ = std::clamp(decay, kMinDecay, kMaxDecay);
    predelay_frames_ = std::min(static_cast<size_t>(predelay_ * rate_), channel_[0].predelay.size() - 1);
    for (Channel& ch : channel_) {
        for (Line& comb : ch.comb) {
            // A loop of d seconds falls by 60 dB after decay seconds when
            // each pass multiplies by 10^(-3 d / decay).
            const double d = static_cast<double>(comb.buffer.size()) / rate_;
            comb.gain = static_cast<float>(std::pow(10.0, -3.0 * d / decay_));
        }
    }
    // Silent for good once the longest loop has fallen by 90 dB after the
    // pre-delay has passed.
    tail_frames_ = predelay_frames_ + static_cast<uint64_t>(1.5 * decay_ * rate_) +
                   channel_[1].comb[3].buffer.size() + channel_[1].allpass[0].buffer.size() +
                   channel_[1].allpass[1].buffer.size();
}

void Reverb::clear() {
    for (Channel& ch : channel_) {
        std::fill(ch.predelay.begin(), ch.predelay.end(), 0.0f);
        for (Line& l : ch.comb) std::fill(l.buffer.begin(), l.buffer.end(), 0.0f);
        for (Line& l : ch.allpass) std::fill(l.buffer.begin(), l.buffer.end(), 0.0f);
    }
}

void Reverb::process(const float* send, float* wet, size_t frames) {
    bool fed = false;
    for (size_t i = 0; i < 2 * frames && !fed; ++i) fed = std::fabs(send[i]) >= kSilent;
    if (fed) {
        quiet_frames_ = 0;
    } else {
        if (idle()) {
            std::fill(wet, wet + 2 * frames, 0.0f);
            return;
        }
        quiet_frames_ += frames;
        if (idle()) {
            // The tail is below hearing: start the next sound from exact
            // silence instead of carrying a residue forever.
            clear();
            std::fill(wet, wet + 2 * frames, 0.0f);
            return;
        }
    }
    for (int c = 0; c < 2; ++c) {
        Channel& ch = channel_[c];
        const size_t size = ch.predelay.size();
        for (size_t i = 0; i < frames; ++i) {
            ch.predelay[ch.write] = send[2 * i + c];
            size_t read = ch.write + size - predelay_frames_;
            if (read >= size) read -= size;
            const float x = ch.predelay[read];
            ch.write = ch.write + 1 == size ? 0 : ch.write + 1;

            float sum = 0.0f;
            for (Line& comb : ch.comb) {
                const float y = comb.buffer[comb.index];
                comb.buffer[comb.index] = flushed(x * (1.0f - comb.gain) + y * comb.gain);
                comb.index = comb.index + 1 == comb.buffer.size() ? 0 : comb.index + 1;
                sum += y;
            }
            float y = 0.25f * sum;
            for (Line& ap : ch.allpass) {
                const float delayed = ap.buffer[ap.index];
                const float v = flushed(y + ap.gain * delayed);
                ap.buffer[ap.index] = v;
                ap.index = ap.index + 1 == ap.buffer.size() ? 0 : ap.index + 1;
                y = delayed - ap.gain * v;
            }
            wet[2 * i + c] = y;
        }
    }
}

} // namespace softhost
