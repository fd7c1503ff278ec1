// 2D samples: handles, their parameters and the streaming of their two
// buffer halves.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cmath>

#include "handles.h"
#include "host_impl.h"

namespace softhost {

using detail::Half;
using detail::Voice;

static_assert(4096 <= detail::kMaxSlots, "every slot of the largest pool (Config::sample_pool) fits a handle");

namespace {

bool lies_in(void* link_map, const void* address) {
    if (!link_map || !address) return false;
    Dl_info info;
    void* found = nullptr;
    if (dladdr1(address, &info, &found, RTLD_DL_LINKMAP) == 0) return false;
    return found == link_map;
}

} // namespace


Voice* Host::Impl::find_voice(uint32_t handle, const char* caller) noexcept {
    size_t slot = 0;
    if (detail::handle_slot(handle, detail::kSampleTag, voices.size(), slot)) {
        Voice& v = voices[slot];
        if (v.allocated && detail::handle_generation(handle) == v.generation) return &v;
    }
    reject("%s: unknown 2D sample handle 0x%08x", caller, handle);
    return nullptr;
}

void Host::Impl::reset_voice(Voice& v, bool defaults) noexcept {
    fade_out_now(v);
    v.fresh = true;
    v.status = SAMPLE_DONE;
    v.started = false;
    v.dry = false;
    v.dry_frames = 0;
    v.half[0] = Half{};
    v.half[1] = Half{};
    v.play_half = 0;
    v.position = 0;
    v.resampler.reset(config.resampling);
    if (defaults) {
        v.format = HOST_FORMAT_STEREO_16;
        v.flags = HOST_FLAGS_SIGNED;
        v.rate = static_cast<int32_t>(config.output_rate);
        v.volume = config.default_volume;
        v.pan = 64;
        v.effect_volume = 0.0f;
    }
}

// A half whose memory is going (still readable now). The playing one fades
// out at once (its frames are going: no time to fade on them later), and the
// sample moves on to its other half, as it does when a half is played out:
// a half queued there plays next, fading in from its first frame, and the
// dropped half is the one to fill again.
void Host::Impl::drop_half(Voice& v, int i) noexcept {
    if (v.play_half == i) fade_out_now(v);
    v.half[i] = Half{};
    if (v.play_half != i) return;
    v.position = 0;
    v.play_half ^= 1;
    v.resampler.reset(config.resampling);
}

void Host::Impl::drop_halves_in(uintptr_t begin, uintptr_t end) noexcept {
    for (Voice& v : voices) {
        for (int i = 0; i < 2; ++i) {
            const uintptr_t p = reinterpret_cast<uintptr_t>(v.half[i].data);
            if (v.half[i].queued && p >= begin && p < end) drop_half(v, i);
        }
    }
}

void Host::Impl::drop_halves_of(void* link_map) noexcept {
    std::lock_guard lock(state_mutex);
    for (Voice& v : voices) {
        for (int i = 0; i < 2; ++i) {
            if (v.half[i].queued && lies_in(link_map, v.half[i].data)) {
                reject("unload_provider: a 2D sample still played the provider's own memory; the half is dropped");
                drop_half(v, i);
            }
        }
    }
}

} // namespace softhost

// ------------------------------------------------------------------ imports

using softhost::current_host;
using softhost::detail::Voice;

namespace {

template <class F>
void with_voice(HostSample sample, const char* caller, F&& f) noexcept {
    softhost::Host::Impl* h = current_host();
    if (!h) return;
    std::lock_guard lock(h->state_mutex);
    if (Voice* v = h->find_voice(sample, caller)) f(*h, *v);
}

int32_t confine(softhost::Host::Impl& h, const char* caller, int32_t value, int32_t low, int32_t high) {
    if (value >= low && value <= high) return value;
    h.reject("%s: %d lies outside %d..%d and is confined to it", caller, value, low, high);
    return std::clamp(value, low, high);
}

} // namespace

extern "C" {

HostSample VEX_allocate_sample_handle(HostDriver driver) {
    softhost::Host::Impl* h = current_host();
    if (!h) return 0;
    std::lock_guard lock(h->state_mutex);
    if (driver == 0 || driver != h->driver) {
        h->reject("VEX_allocate_sample_handle: 0x%08x is not the open digital driver", driver);
        return 0;
    }
    for (size_t slot = 0; slot < h->voices.size(); ++slot) {
        Voice& v = h->voices[slot];
        if (v.allocated) continue;
        v.allocated = true;
        h->reset_voice(v, true);
        return softhost::detail::slot_handle(softhost::detail::kSampleTag, v.generation, slot);
    }
    return 0;  // none left: not a misuse
}

void VEX_release_sample_handle(HostSample sample) {
    with_voice(sample, "VEX_release_sample_handle", [](softhost::Host::Impl& h, Voice& v) {
        h.fade_out_now(v);
        v.allocated = false;
        v.status = SAMPLE_FREE;
        v.half[0] = v.half[1] = softhost::detail::Half{};
        v.generation = softhost::detail::next_generation(v.generation);
    });
}

void VEX_init_sample(HostSample sample) {
    with_voice(sample, "VEX_init_sample", [](softhost::Host::Impl& h, Voice& v) { h.reset_voice(v, true); });
}

void VEX_set_sample_type(HostSample sample, int32_t format, uint32_t flags) {
    with_voice(sample, "VEX_set_sample_type", [&](softhost::Host::Impl& h, Voice& v) {
        if (format != HOST_FORMAT_STEREO_8 && format != HOST_FORMAT_STEREO_16) {
            h.reject("VEX_set_sample_type: format %d is not 2 (8-bit stereo) or 3 (16-bit stereo); unchanged", format);
            return;
        }
        v.format = format;
        v.flags = flags & HOST_FLAGS_SIGNED;
    });
}

void VEX_set_sample_playback_rate(HostSample sample, int32_t hz) {
    with_voice(sample, "VEX_set_sample_playback_rate", [&](softhost::Host::Impl& h, Voice& v) {
        v.rate = confine(h, "VEX_set_sample_playback_rate", hz, 1, softhost::kMaxPlaybackRate);
    });
}

void VEX_set_sample_volume(HostSample sample, int32_t volume) {
    with_voice(sample, "VEX_set_sample_volume", [&](softhost::Host::Impl& h, Voice& v) {
        v.volume = confine(h, "VEX_set_sample_volume", volume, 0, 127);
    });
}

void VEX_set_sample_pan(HostSample sample, int32_t pan) {
    with_voice(sample, "VEX_set_sample_pan", [&](softhost::Host::Impl& h, Voice& v) {
        v.pan = confine(h, "VEX_set_sample_pan", pan, 0, 127);
    });
}

void VEX_set_sample_reverb(HostSample sample, float effect_volume, float reflect_time, float decay_time) {
    with_voice(sample, "VEX_set_sample_reverb", [&](softhost::Host::Impl& h, Voice& v) {
        if (!std::isfinite(effect_volume) || !std::isfinite(reflect_time) || !std::isfinite(decay_time)) {
            h.reject("VEX_set_sample_reverb: a value is not a finite number; unchanged");
            return;
        }
        const float level = std::clamp(effect_volume, 0.0f, 1.0f);
        const float predelay = std::clamp(reflect_time, 0.0f, softhost::Reverb::kMaxPredelay);
        const float decay = std::clamp(decay_time, softhost::Reverb::kMinDecay, softhost::Reverb::kMaxDecay);
        if (level != effect_volume || predelay != reflect_time || decay != decay_time)
            h.reject("VEX_set_sample_reverb: values confined to level 0..1, reflect 0..1 s, decay 0.1..30 s");
        v.effect_volume = level < 1.0e-6f ? 0.0f : level;
        if (v.effect_volume > 0.0f) h.reverb.configure(predelay, decay);
    });
}

int32_t VEX_sample_buffer_ready(HostSample sample) {
    int32_t ready = -1;
    with_voice(sample, "VEX_sample_buffer_ready", [&](softhost::Host::Impl&, Voice& v) {
        // The half the sample will play next comes first, so that a feeder
        // that follows the answers keeps the halves in playing order.
        const int32_t other = v.play_half ^ 1;
        ready = !v.half[v.play_half].queued ? v.play_half : !v.half[other].queued ? other : -1;
    });
    return ready;
}

void VEX_load_sample_buffer(HostSample sample, int32_t index, const void* memory, uint32_t bytes) {
    with_voice(sample, "VEX_load_sample_buffer", [&](softhost::Host::Impl& h, Voice& v) {
        if (index != 0 && index != 1) {
            h.reject("VEX_load_sample_buffer: half %d is not 0 or 1", index);
            return;
        }
        if (!memory) {
            h.reject("VEX_load_sample_buffer: no memory given");
            return;
        }
        if (v.half[index].queued) {
            h.reject("VEX_load_sample_buffer: half %d is still queued", index);
            return;
        }
        // Memory of ours is read at most to the end of its block.
        const uintptr_t p = reinterpret_cast<uintptr_t>(memory);
        auto it = h.blocks.upper_bound(p);
        if (it != h.blocks.begin()) {
            --it;
            if (p < it->first + it->second) {
                const uintptr_t room = it->first + it->second - p;
                if (bytes > room) {
                    h.reject("VEX_load_sample_buffer: %u bytes pass the end of their block; %u are played",
                             bytes, static_cast<uint32_t>(room));
                    bytes = static_cast<uint32_t>(room);
                }
            }
        }
        if (bytes > softhost::kMaxHalfBytes) {
            h.reject("VEX_load_sample_buffer: %u bytes exceed the bound of %u", bytes, softhost::kMaxHalfBytes);
            return;
        }
        const uint32_t fb = v.format == HOST_FORMAT_STEREO_8 ? 2u : 4u;
        if (bytes < fb) {
            h.reject("VEX_load_sample_buffer: %u bytes hold no whole frame", bytes);
            return;
        }
        if (bytes % fb != 0) {
            h.reject("VEX_load_sample_buffer: %u bytes are not whole frames; the rest is not played", bytes);
            bytes -= bytes % fb;
        }
        v.half[index] = softhost::detail::Half{static_cast<const uint8_t*>(memory), bytes, true};
        // A gap counts as an underrun once the stream goes on after it: a
        // stream whose feeder has finished for good is not an underrun. Nor
        // is one that ran out unheard (fading to a pause, at volume 0): its
        // dry frames count only where it should have sounded.
        if (v.dry && v.dry_frames > 0) {
            ++h.stats.underruns;
            h.stats.underrun_frames += v.dry_frames;
        }
        v.dry = false;
        v.dry_frames = 0;
        if (!v.started) {
            v.started = true;
            v.play_half = index;
            v.position = 0;
            v.resampler.reset(h.config.resampling);
            if (v.status == SAMPLE_DONE) v.status = SAMPLE_PLAYING;
        }
    });
}

int32_t VEX_sample_status(HostSample sample) {
    int32_t status = SAMPLE_FREE;
    with_voice(sample, "VEX_sample_status", [&](softhost::Host::Impl&, Voice& v) { status = v.status; });
    return status;
}

void VEX_stop_sample(HostSample sample) {
    with_voice(sample, "VEX_stop_sample", [](softhost::Host::Impl&, Voice& v) { v.status = SAMPLE_STOPPED; });
}

void VEX_resume_sample(HostSample sample) {
    with_voice(sample, "VEX_resume_sample", [](softhost::Host::Impl&, Voice& v) {
        if (v.status == SAMPLE_STOPPED) v.status = v.started ? SAMPLE_PLAYING : SAMPLE_DONE;
    });
}

void VEX_end_sample(HostSample sample) {
    with_voice(sample, "VEX_end_sample", [](softhost::Host::Impl& h, Voice& v) { h.reset_voice(v, false); });
}

} // extern "C"
