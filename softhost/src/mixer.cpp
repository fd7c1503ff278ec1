// The mixer: resamples every playing 2D sample, applies its volume and pan,
// feeds the reverb send and sums everything into the 16-bit output.
#include <algorithm>
#include <cmath>

#include "host_impl.h"

namespace softhost {

using detail::Half;
using detail::kPhaseOne;
using detail::Voice;

namespace {

uint32_t frame_bytes(const Voice& v) { return v.format == HOST_FORMAT_STEREO_8 ? 2u : 4u; }

// One stereo input frame of the playing half, as 16-bit-scaled values.
void decode_frame(const Voice& v, const uint8_t* p, int32_t out[2]) {
    const bool is_signed = (v.flags & HOST_FLAGS_SIGNED) != 0;
    for (int c = 0; c < 2; ++c) {
        if (v.format == HOST_FORMAT_STEREO_8) {
            const uint8_t b = p[c];
            out[c] = is_signed ? static_cast<int32_t>(static_cast<int8_t>(b)) * 256 : (static_cast<int32_t>(b) - 128) * 256;
        } else {
            const uint16_t u = static_cast<uint16_t>(p[2 * c] | (p[2 * c + 1] << 8));
            out[c] = is_signed ? static_cast<int32_t>(static_cast<int16_t>(u)) : static_cast<int32_t>(u) - 32768;
        }
    }
}

// Takes the next input frame; false when the half it needs is not queued.
bool fetch(Voice& v, int32_t out[2]) {
    Half& h = v.half[v.play_half];
    if (!h.queued) return false;
    const uint32_t fb = frame_bytes(v);
    const uint32_t count = h.bytes / fb;
    if (v.position >= count) {  // the format changed to wider frames meanwhile
        h = Half{};
        v.position = 0;
        v.play_half ^= 1;
        return fetch(v, out);
    }
    decode_frame(v, h.data + static_cast<size_t>(v.position) * fb, out);
    if (++v.position >= count) {
        h = Half{};  // played out: the host may have it filled again
        v.position = 0;
        v.play_half ^= 1;
    }
    return true;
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

} // namespace

void Host::Impl::mix_voice(Voice& v, size_t frames, bool& sends) noexcept {
    int32_t gl = 0, gr = 0;
    gains(v, gl, gr);
    const uint64_t step = (static_cast<uint64_t>(v.rate) << 32) / config.output_rate;
    const float send = v.effect_volume;
    if (send > 0.0f) sends = true;
    int32_t* bus = mix_bus.data();
    float* send_out = send_bus.data();
    for (size_t i = 0; i < frames; ++i) {
        while (v.phase >= kPhaseOne) {
            v.phase -= kPhaseOne;
            v.s0[0] = v.s1[0];
            v.s0[1] = v.s1[1];
            if (!fetch(v, v.s1)) {
                v.dry = true;
                v.s1[0] = v.s1[1] = 0;
            }
        }
        if (v.dry) ++v.dry_frames;
        const int64_t frac = static_cast<int64_t>(v.phase >> 16);
        const int32_t l = v.s0[0] + static_cast<int32_t>(((v.s1[0] - v.s0[0]) * frac) >> 16);
        const int32_t r = v.s0[1] + static_cast<int32_t>(((v.s1[1] - v.s0[1]) * frac) >> 16);
        const int32_t ol = (l * gl) >> 15;
        const int32_t orr = (r * gr) >> 15;
        bus[2 * i] += ol;
        bus[2 * i + 1] += orr;
        if (send > 0.0f) {
            send_out[2 * i] += static_cast<float>(ol) * send;
            send_out[2 * i + 1] += static_cast<float>(orr) * send;
        }
        v.phase += step;
    }
}

void Host::Impl::mix(int16_t* out, size_t frames) noexcept {
    // The provider brackets runs of related calls (both streams' volumes, a
    // stop of both samples) with VEX_lock; taking it here first means the
    // mixer never sees half of such a run.
    global.lock();
    std::unique_lock state(state_mutex);
    global.unlock();

    std::fill(mix_bus.begin(), mix_bus.begin() + 2 * frames, 0);
    std::fill(send_bus.begin(), send_bus.begin() + 2 * frames, 0.0f);
    bool sends = false;
    for (Voice& v : voices) {
        if (v.allocated && v.status == SAMPLE_PLAYING && v.started) mix_voice(v, frames, sends);
    }
    const bool wet = sends || !reverb.idle();
    if (wet) reverb.process(send_bus.data(), wet_bus.data(), frames, sends);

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
