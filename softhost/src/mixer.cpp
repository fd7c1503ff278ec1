// The mixer: resamples every playing 2D sample, applies its volume and pan,
// feeds the reverb send and sums everything into the 16-bit output.
#include <algorithm>
#include <cmath>

#include "host_impl.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace softhost {

using detail::Half;
using detail::Voice;

namespace {

uint32_t frame_bytes(const Voice& v) { return v.format == HOST_FORMAT_STEREO_8 ? 2u : 4u; }

// Decodes `frames` stereo input frames into planar 16-bit-scaled floats,
// one loop per format.
void decode(const Voice& v, const uint8_t* p, size_t frames, float* left, float* right) {
    const bool is_signed = (v.flags & HOST_FLAGS_SIGNED) != 0;
    if (v.format == HOST_FORMAT_STEREO_8) {
        const int32_t offset = is_signed ? 0 : 128;
        for (size_t i = 0; i < frames; ++i) {
            const int32_t l = is_signed ? static_cast<int8_t>(p[2 * i]) : p[2 * i];
            const int32_t r = is_signed ? static_cast<int8_t>(p[2 * i + 1]) : p[2 * i + 1];
            left[i] = static_cast<float>((l - offset) * 256);
            right[i] = static_cast<float>((r - offset) * 256);
        }
        return;
    }
    const int32_t offset = is_signed ? 0 : 32768;
    for (size_t i = 0; i < frames; ++i) {
        const uint16_t ul = static_cast<uint16_t>(p[4 * i] | (p[4 * i + 1] << 8));
        const uint16_t ur = static_cast<uint16_t>(p[4 * i + 2] | (p[4 * i + 3] << 8));
        const int32_t l = is_signed ? static_cast<int16_t>(ul) : ul;
        const int32_t r = is_signed ? static_cast<int16_t>(ur) : ur;
        left[i] = static_cast<float>(l - offset);
        right[i] = static_cast<float>(r - offset);
    }
}

// Moves up to `frames` input frames of the queued halves, in playing order,
// into the voice's resampler; returns how many there were.
size_t feed(Voice& v, size_t frames) {
    size_t done = 0;
    while (done < frames) {
        Half& h = v.half[v.play_half];
        if (!h.queued) break;
        const uint32_t fb = frame_bytes(v);
        const uint32_t count = h.bytes / fb;
        if (v.position < count) {
            const size_t run = std::min<size_t>(frames - done, count - v.position);
            decode(v, h.data + static_cast<size_t>(v.position) * fb, run, v.resampler.input_left(), v.resampler.input_right());
            v.resampler.commit(run);
            v.position += static_cast<uint32_t>(run);
            done += run;
        }
        if (v.position >= count) {  // played out (or the format changed to wider frames meanwhile)
            h = Half{};              // the host may have it filled again
            v.position = 0;
            v.play_half ^= 1;
        }
    }
    return done;
}

// Q15 channel gains from the volume and balance laws of softhost.h.
void gains(const Voice& v, int32_t& left, int32_t& right) {
    const int32_t vol = v.volume * 32768 / 127;
    int32_t l = 32768, r = 32768;
    if (v.pan < 64) r = v.pan * 32768 / 64;
    if (v.pan > 64) l = (127 - v.pan) * 32768 / 63;
    left = static_cast<int32_t>((static_cast<int64_t>(vol) * l) >> 15);
    right = static_cast<int32_t>((static_cast<int64_t>(vol) * r) >> 15);
}

// While it mixes, the calling thread treats subnormal numbers as zero
// (flush-to-zero, denormals-are-zero), whatever the filters' own flushing
// misses; the caller's own setting is put back afterwards.
class SubnormalsFlushed {
public:
#if defined(__SSE__)
    SubnormalsFlushed() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
    ~SubnormalsFlushed() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
#endif
};

} // namespace

void Host::Impl::mix_voice(Voice& v, size_t frames, bool& sends) noexcept {
    int32_t gl = 0, gr = 0;
    gains(v, gl, gr);
    const float fl = static_cast<float>(gl) * (1.0f / 32768.0f);
    const float fr = static_cast<float>(gr) * (1.0f / 32768.0f);
    const uint64_t step = (static_cast<uint64_t>(v.rate) << 32) / config.output_rate;
    const float send = v.effect_volume;
    if (send > 0.0f) sends = true;
    int32_t* bus = mix_bus.data();
    float* send_out = send_bus.data();
    float* resampled = voice_bus.data();
    size_t done = 0;
    while (done < frames) {
        const size_t chunk = std::min(frames - done, detail::kVoiceChunk);
        size_t wanted = v.resampler.input_wanted(chunk, step);
        while (wanted > 0) {
            const size_t fed = feed(v, wanted);
            wanted -= fed;
            if (wanted > 0) {  // ran dry: silence until the sample is fed again
                v.dry = true;
                std::fill(v.resampler.input_left(), v.resampler.input_left() + wanted, 0.0f);
                std::fill(v.resampler.input_right(), v.resampler.input_right() + wanted, 0.0f);
                v.resampler.commit(wanted);
                wanted = 0;
            }
            wanted = v.resampler.input_wanted(chunk, step);
        }
        const size_t made = v.resampler.produce(resampled, chunk, step);
        if (v.dry) v.dry_frames += made;
        for (size_t i = 0; i < made; ++i) {
            const int32_t ol = static_cast<int32_t>(std::lrint(resampled[2 * i] * fl));
            const int32_t orr = static_cast<int32_t>(std::lrint(resampled[2 * i + 1] * fr));
            bus[2 * (done + i)] += ol;
            bus[2 * (done + i) + 1] += orr;
            if (send > 0.0f) {
                send_out[2 * (done + i)] += static_cast<float>(ol) * send;
                send_out[2 * (done + i) + 1] += static_cast<float>(orr) * send;
            }
        }
        done += made;
    }
}

void Host::Impl::mix(int16_t* out, size_t frames) noexcept {
    // The provider brackets runs of related calls (both streams' volumes, a
    // stop of both samples) with VEX_lock; taking it here first means the
    // mixer never sees half of such a run.
    global.lock();
    std::unique_lock state(state_mutex);
    global.unlock();
    const SubnormalsFlushed flushed;

    std::fill(mix_bus.begin(), mix_bus.begin() + 2 * frames, 0);
    std::fill(send_bus.begin(), send_bus.begin() + 2 * frames, 0.0f);
    bool sends = false;
    for (Voice& v : voices) {
        if (v.allocated && v.status == SAMPLE_PLAYING && v.started) mix_voice(v, frames, sends);
    }
    const bool wet = sends || !reverb.idle();
    if (wet) reverb.process(send_bus.data(), wet_bus.data(), frames);

    for (size_t i = 0; i < 2 * frames; ++i) {
        int64_t sum = mix_bus[i];
        if (wet) {
            const float w = wet_bus[i];
            if (w == w) sum += static_cast<int64_t>(std::clamp(w, -1.0e9f, 1.0e9f));
        }
        const int64_t magnitude = sum < 0 ? -sum : sum;
        if (magnitude > stats.peak_level) stats.peak_level = static_cast<int32_t>(std::min<int64_t>(magnitude, INT32_MAX));
        if (sum > 32767) {
            sum = 32767;
            ++stats.clipped_samples;
        } else if (sum < -32768) {
            sum = -32768;
            ++stats.clipped_samples;
        }
        out[i] = static_cast<int16_t>(sum);
    }
}

} // namespace softhost
