// 2D samples: handles, their parameters and the streaming of their two
// buffer halves.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "handles.h"
#include "host_impl.h"

namespace softhost {

using detail::Command;
using detail::CommandKind;
using detail::HalfView;
using detail::VoiceControl;

static_assert(4096 <= detail::kMaxSlots, "every slot of the largest pool (Config::sample_pool) fits a handle");

namespace {

// dladdr1 finds the loaded object whose mapping holds the address, and with RTLD_DL_LINKMAP it
// stores that object's link map in `found`, so comparing pointers is enough. An address outside
// every loaded object, such as heap memory, makes it return 0 and counts as not inside.
bool lies_in(void* link_map, const void* address) {
    if (!link_map || !address) return false;
    Dl_info info;
    void* found = nullptr;
    if (dladdr1(address, &info, &found, RTLD_DL_LINKMAP) == 0) return false;
    return found == link_map;
}

} // namespace


VoiceControl* Host::Impl::find_voice(uint32_t handle, const char* caller) noexcept {
    size_t slot = 0;
    if (detail::handle_slot(handle, detail::kSampleTag, controls.size(), slot)) {
        VoiceControl& c = controls[slot];
        if (c.params.allocated && detail::handle_generation(handle) == c.generation) return &c;
    }
    reject("%s: unknown 2D sample handle 0x%08x", caller, handle);
    return nullptr;
}

void Host::Impl::catch_up(size_t slot) noexcept {
    VoiceControl& c = controls[slot];
    // The mixer plays its halves out in turn; a half is free once the
    // mixer is done with the very load it holds.
    for (int n = 0; n < 2; ++n) {
        HalfView& now = c.half[c.play_half];
        HalfView& next = c.half[c.play_half ^ 1];
        if (now.id != 0 && copy_done(slot, now.copy) == now.id) {
            now = HalfView{};
            c.play_half ^= 1;
        } else if (next.id != 0 && copy_done(slot, next.copy) == next.id) {
            next = HalfView{};  // the mixer played halves in another order than this side knew (a drop raced it)
        }
    }
}

void Host::Impl::reset_control(size_t slot, bool defaults) noexcept {
    VoiceControl& c = controls[slot];
    c.params.status = SAMPLE_DONE;
    c.started = false;
    c.half[0] = c.half[1] = HalfView{};
    c.play_half = 0;
    end_gap(slot);
    if (defaults) {
        c.params.format = HOST_FORMAT_STEREO_16;
        c.params.flags = HOST_FLAGS_SIGNED;
        c.params.rate = static_cast<int32_t>(config.output_rate);
        c.params.volume = config.default_volume;
        c.params.pan = 64;
        c.params.effect_volume = 0.0f;
    }
    send(command_for(CommandKind::reset, slot));
}

void Host::Impl::end_gap(size_t slot) noexcept {
    // The gap the mixer may still be playing ends here, uncounted.
    const uint64_t gap = gaps[slot].load(std::memory_order_relaxed);
    if ((gap & kGapOpen) != 0) controls[slot].gap_done = gap_number(gap);
}

// A half whose memory is going. Dropping the one playing moves the sample on
// to its other half, as its end would: that one plays next, and the dropped
// one is the one to fill again. The mixer does the same to the half it
// plays (handoff.cpp), told which one this side takes for playing, so the
// two sides keep one order even where the mixer played a half out meanwhile.
void Host::Impl::drop_half(size_t slot, int index) noexcept {
    VoiceControl& c = controls[slot];
    Command cmd = command_for(CommandKind::drop, slot);
    cmd.index = static_cast<uint8_t>(index);
    cmd.id = c.half[index].id;
    cmd.start = c.play_half == index;
    c.half[index] = HalfView{};
    if (cmd.start) c.play_half ^= 1;
    send(cmd);
}

void Host::Impl::drop_halves_in(uintptr_t begin, uintptr_t end) noexcept {
    for (size_t slot = 0; slot < controls.size(); ++slot) {
        catch_up(slot);
        for (int i = 0; i < 2; ++i) {
            const HalfView& h = controls[slot].half[i];
            const uintptr_t p = reinterpret_cast<uintptr_t>(h.source);
            if (h.id != 0 && p >= begin && p < end) drop_half(slot, i);
        }
    }
}

void Host::Impl::drop_halves_of(void* link_map) noexcept {
    std::lock_guard lock(state_mutex);
    for (size_t slot = 0; slot < controls.size(); ++slot) {
        catch_up(slot);
        for (int i = 0; i < 2; ++i) {
            const HalfView& h = controls[slot].half[i];
            if (h.id != 0 && lies_in(link_map, h.source)) {
                reject("unload_provider: a 2D sample still played the provider's own memory; the half is dropped");
                drop_half(slot, i);
            }
        }
    }
}

} // namespace softhost

// ------------------------------------------------------------------ imports

using softhost::current_host;
using softhost::detail::Command;
using softhost::detail::CommandKind;
using softhost::detail::HalfView;
using softhost::detail::VoiceControl;

namespace {

// Runs f on the application side's record of the sample, under state_mutex;
// f gets the slot too, to write the change for the mixer.
template <class F>
void with_voice(HostSample sample, const char* caller, F&& f) noexcept {
    softhost::Host::Impl* h = current_host();
    if (!h) return;
    std::lock_guard lock(h->state_mutex);
    if (VoiceControl* c = h->find_voice(sample, caller)) f(*h, *c, static_cast<size_t>(c - h->controls.data()));
}

// The sample's parameters changed: the mixer follows.
void send_params(softhost::Host::Impl& h, size_t slot) { h.send(h.command_for(CommandKind::params, slot)); }

// What the mixer reads at the sample's new rate, made here on the
// application thread so that the mixer never allocates: the band-limited
// kernels of every step a glide from the old rate passes, and the wide
// history buffer a step far above the output rate wants. (Without memory
// for them the mixer reads the nearest kernels it has.)
void ready_for_rate(softhost::Host::Impl& h, VoiceControl& c, int32_t from) {
    const softhost::Resampling law = h.config.resampling;
    const auto step = [&](int32_t hz) { return (static_cast<uint64_t>(std::max(hz, 1)) << 32) / h.config.output_rate; };
    (void)softhost::Resampler::prepare(law, step(from), step(c.params.rate));
    if (!c.wide && softhost::Resampler::wants_wide(law, step(c.params.rate))) {
        c.wide.reset(new (std::nothrow) softhost::WideHistory());
        c.params.wide = c.wide.get();
    }
}

int32_t confine(softhost::Host::Impl& h, const char* caller, int32_t value, int32_t low, int32_t high) {
    if (value >= low && value <= high) return value;
    h.reject("%s: %d lies outside %d..%d and is confined to it", caller, value, low, high);
    return std::clamp(value, low, high);
}

// A copy buffer of the sample that the mixer is not reading (nor will
// read), or kHalfCopies when there is none.
uint32_t free_copy(const softhost::Host::Impl& h, const VoiceControl& c, size_t slot) {
    for (uint32_t k = 0; k < softhost::detail::kHalfCopies; ++k) {
        if (c.copy_id[k] == 0 || h.copy_done(slot, k) == c.copy_id[k]) return k;
    }
    return softhost::detail::kHalfCopies;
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
    for (size_t slot = 0; slot < h->controls.size(); ++slot) {
        VoiceControl& c = h->controls[slot];
        if (c.params.allocated) continue;
        // Its copies are made room for now, on the caller's thread, never
        // by the mixer. (Once made, a copy only grows, and only while free.)
        // Reserved, not filled: a load writes what it uses, and a copy never
        // loaded (most samples play through two of the four) costs no page
        // of memory at all.
        try {
            for (size_t k = 0; k < softhost::detail::kReservedCopies; ++k) c.copy[k].reserve(softhost::detail::kHalfCopyBytes);
        } catch (...) {
            h->reject("VEX_allocate_sample_handle: out of memory for the copies of a 2D sample's halves");
            return 0;
        }
        c.params.allocated = true;
        h->reset_control(slot, true);
        return softhost::detail::slot_handle(softhost::detail::kSampleTag, c.generation, slot);
    }
    return 0;  // none left: not a misuse
}

void VEX_release_sample_handle(HostSample sample) {
    with_voice(sample, "VEX_release_sample_handle", [](softhost::Host::Impl& h, VoiceControl& c, size_t slot) {
        c.params.allocated = false;
        c.params.status = SAMPLE_FREE;
        c.half[0] = c.half[1] = HalfView{};
        c.generation = softhost::detail::next_generation(c.generation);
        h.send(h.command_for(CommandKind::release, slot));
    });
}

void VEX_init_sample(HostSample sample) {
    with_voice(sample, "VEX_init_sample",
               [](softhost::Host::Impl& h, VoiceControl&, size_t slot) { h.reset_control(slot, true); });
}

void VEX_set_sample_type(HostSample sample, int32_t format, uint32_t flags) {
    with_voice(sample, "VEX_set_sample_type", [&](softhost::Host::Impl& h, VoiceControl& c, size_t slot) {
        if (format != HOST_FORMAT_STEREO_8 && format != HOST_FORMAT_STEREO_16) {
            h.reject("VEX_set_sample_type: format %d is not 2 (8-bit stereo) or 3 (16-bit stereo); unchanged", format);
            return;
        }
        c.params.format = format;
        c.params.flags = flags & HOST_FLAGS_SIGNED;
        send_params(h, slot);
    });
}

void VEX_set_sample_playback_rate(HostSample sample, int32_t hz) {
    with_voice(sample, "VEX_set_sample_playback_rate", [&](softhost::Host::Impl& h, VoiceControl& c, size_t slot) {
        const int32_t from = c.params.rate;
        c.params.rate = confine(h, "VEX_set_sample_playback_rate", hz, 1, softhost::kMaxPlaybackRate);
        ready_for_rate(h, c, from);
        send_params(h, slot);
    });
}

void VEX_set_sample_volume(HostSample sample, int32_t volume) {
    with_voice(sample, "VEX_set_sample_volume", [&](softhost::Host::Impl& h, VoiceControl& c, size_t slot) {
        c.params.volume = confine(h, "VEX_set_sample_volume", volume, 0, 127);
        send_params(h, slot);
    });
}

void VEX_set_sample_pan(HostSample sample, int32_t pan) {
    with_voice(sample, "VEX_set_sample_pan", [&](softhost::Host::Impl& h, VoiceControl& c, size_t slot) {
        c.params.pan = confine(h, "VEX_set_sample_pan", pan, 0, 127);
        send_params(h, slot);
    });
}

void VEX_set_sample_reverb(HostSample sample, float effect_volume, float reflect_time, float decay_time) {
    with_voice(sample, "VEX_set_sample_reverb", [&](softhost::Host::Impl& h, VoiceControl& c, size_t slot) {
        if (!std::isfinite(effect_volume) || !std::isfinite(reflect_time) || !std::isfinite(decay_time)) {
            h.reject("VEX_set_sample_reverb: a value is not a finite number; unchanged");
            return;
        }
        const float level = std::clamp(effect_volume, 0.0f, 1.0f);
        const float predelay = std::clamp(reflect_time, 0.0f, softhost::Reverb::kMaxPredelay);
        const float decay = std::clamp(decay_time, softhost::Reverb::kMinDecay, softhost::Reverb::kMaxDecay);
        if (level != effect_volume || predelay != reflect_time || decay != decay_time)
            h.reject("VEX_set_sample_reverb: values confined to level 0..1, reflect 0..1 s, decay 0.1..30 s");
        c.params.effect_volume = level < 1.0e-6f ? 0.0f : level;
        Command cmd = h.command_for(CommandKind::params, slot);
        cmd.reverb = c.params.effect_volume > 0.0f;
        cmd.predelay = predelay;
        cmd.decay = decay;
        h.send(cmd);
    });
}

int32_t VEX_sample_buffer_ready(HostSample sample) {
    int32_t ready = -1;
    with_voice(sample, "VEX_sample_buffer_ready", [&](softhost::Host::Impl& h, VoiceControl& c, size_t slot) {
        h.catch_up(slot);
        // The half the sample will play next comes first, so that a feeder
        // that follows the answers keeps the halves in playing order.
        const int32_t other = c.play_half ^ 1;
        ready = c.half[c.play_half].id == 0 ? c.play_half : c.half[other].id == 0 ? other : -1;
    });
    return ready;
}

void VEX_load_sample_buffer(HostSample sample, int32_t index, const void* memory, uint32_t bytes) {
    with_voice(sample, "VEX_load_sample_buffer", [&](softhost::Host::Impl& h, VoiceControl& c, size_t slot) {
        if (index != 0 && index != 1) {
            h.reject("VEX_load_sample_buffer: half %d is not 0 or 1", index);
            return;
        }
        if (!memory) {
            h.reject("VEX_load_sample_buffer: no memory given");
            return;
        }
        h.catch_up(slot);
        if (c.half[index].id != 0) {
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
        const uint32_t fb = c.params.format == HOST_FORMAT_STEREO_8 ? 2u : 4u;
        if (bytes < fb) {
            h.reject("VEX_load_sample_buffer: %u bytes hold no whole frame", bytes);
            return;
        }
        if (bytes % fb != 0) {
            h.reject("VEX_load_sample_buffer: %u bytes are not whole frames; the rest is not played", bytes);
            bytes -= bytes % fb;
        }
        // The mixer plays a copy: the caller may write its memory again at
        // once without racing the mix.
        const uint32_t k = free_copy(h, c, slot);
        if (k == softhost::detail::kHalfCopies) {
            h.reject("VEX_load_sample_buffer: the sample was ended and fed again %u times since the mixer last mixed; "
                     "half %d is not queued (feed it again after the next block)",
                     static_cast<unsigned>(softhost::detail::kHalfCopies / 2 - 1), index);
            return;
        }
        std::vector<uint8_t>& copy = c.copy[k];
        if (copy.capacity() < bytes) {
            try {
                copy.reserve(bytes);
            } catch (...) {
                h.reject("VEX_load_sample_buffer: out of memory for a copy of %u bytes; half %d is not queued", bytes, index);
                return;
            }
        }
        const auto* from = static_cast<const uint8_t*>(memory);
        // A mono sound or a rear stream: its left samples are all there is
        // to keep (the mixer reads it as the frames loaded, whatever format
        // it plays them in later).
        uint8_t packed = 0;
        uint32_t silent_from = 0, silent_to = 0;
        if (c.params.format == HOST_FORMAT_STEREO_16 && (c.params.flags & HOST_FLAGS_SIGNED) != 0) {
            if (copy.size() < bytes / 2) copy.resize(bytes / 2);  // within the capacity
            packed = static_cast<uint8_t>(softhost::detail::pack_mirrored(h.simd, from, bytes / 4, copy.data()));
            if (packed == 0 && softhost::detail::pack_complement_with_silence(h.simd, from, bytes / 4, copy.data(),
                                                                               silent_from, silent_to))
                packed = softhost::detail::kComplement;
        }
        // Within the capacity: no allocation, and no filling before the copy.
        if (packed == 0) copy.assign(from, from + bytes);
        if (++c.last_id == 0) c.last_id = 1;
        c.copy_id[k] = c.last_id;
        c.half[index] = HalfView{c.last_id, k, memory};

        h.count_gap(slot);
        Command cmd = h.command_for(CommandKind::load, slot);
        cmd.index = static_cast<uint8_t>(index);
        cmd.copy = static_cast<uint8_t>(k);
        cmd.id = c.last_id;
        cmd.bytes = bytes;
        cmd.data = copy.data();
        cmd.packed = packed;
        cmd.silent_from = silent_from;
        cmd.silent_to = silent_to;
        cmd.start = !c.started;
        if (!c.started) {
            c.started = true;
            c.play_half = index;
            if (c.params.status == SAMPLE_DONE) c.params.status = SAMPLE_PLAYING;
            cmd.params = c.params;
        }
        h.send(cmd);
    });
}

int32_t VEX_sample_status(HostSample sample) {
    int32_t status = SAMPLE_FREE;
    with_voice(sample, "VEX_sample_status", [&](softhost::Host::Impl&, VoiceControl& c, size_t) { status = c.params.status; });
    return status;
}

void VEX_stop_sample(HostSample sample) {
    with_voice(sample, "VEX_stop_sample", [](softhost::Host::Impl& h, VoiceControl& c, size_t slot) {
        c.params.status = SAMPLE_STOPPED;
        send_params(h, slot);
    });
}

void VEX_resume_sample(HostSample sample) {
    with_voice(sample, "VEX_resume_sample", [](softhost::Host::Impl& h, VoiceControl& c, size_t slot) {
        if (c.params.status == SAMPLE_STOPPED) c.params.status = c.started ? SAMPLE_PLAYING : SAMPLE_DONE;
        send_params(h, slot);
    });
}

void VEX_end_sample(HostSample sample) {
    with_voice(sample, "VEX_end_sample",
               [](softhost::Host::Impl& h, VoiceControl&, size_t slot) { h.reset_control(slot, false); });
}

} // extern "C"
