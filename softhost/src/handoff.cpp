// Both ends of the hand-off of 2D sample changes (handoff.h): writing and
// publishing them on the application side, applying them on the mixer's.
#include <algorithm>
#include <chrono>
#include <thread>

#include "host_impl.h"

namespace softhost {

namespace {

// A live mixer takes the published changes within a block; one that has
// not done so for this long is not mixing.
constexpr auto kStandInAfter = std::chrono::milliseconds(50);

} // namespace

using detail::Command;
using detail::CommandKind;
using detail::Half;
using detail::Voice;

// ------------------------------------------------------------------ application side

void Host::Impl::send(const Command& c) noexcept {
    // A hold taken for stuck (see take_changes) no longer groups anything.
    if (anyone_holds_global() && global_holds.load() != stuck_hold.load()) {
        stage(c, true);
        return;
    }
    flush_ready();
    if (staged.empty() && commands.push(c)) {
        commands.publish();
        return;
    }
    // The ring is full: the change waits on this side, folded into the
    // sample's latest one where it can be, instead of this caller waiting.
    stage(c, false);
    commands.publish();
    stand_in_if_alone();
}

void Host::Impl::stage(const Command& c, bool held) noexcept {
    uint32_t& at = staged_at[c.slot];
    // Parameters only affect their own sample, so they may join its latest
    // change wherever that stands (within the hold, for a change made under
    // one); a reverb setting keeps its place among the others (the reverb
    // is one for all).
    if (c.kind == CommandKind::params && !c.reverb && at != 0 && at - 1 >= (held ? staged_ready : 0)) {
        staged[at - 1].params = c.params;
        return;
    }
    try {
        staged.push_back(c);
    } catch (...) {
        // No room to wait in: everything goes to the ring now, this caller
        // waiting for room (unpublished if held; the ring publishes early
        // if the hold fills it).
        for (const Command& waiting : staged) push(waiting);
        staged.clear();
        staged_ready = 0;
        std::fill(staged_at.begin(), staged_at.end(), 0u);
        push(c);
        note_staged();
        if (held) staged_any.store(true, std::memory_order_release);  // (what a stuck hold leaves is still taken over)
        return;
    }
    at = static_cast<uint32_t>(staged.size());
    if (!held) staged_ready = staged.size();
    note_staged();
}

void Host::Impl::note_staged() noexcept {
    staged_any.store(!staged.empty(), std::memory_order_release);
    staged_ready_any.store(staged_ready > 0, std::memory_order_release);
}

void Host::Impl::forget_staged(size_t count) noexcept {
    for (size_t i = 0; i < count; ++i) staged_at[staged[i].slot] = 0;
    staged.erase(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(count));
    staged_ready -= count;
    for (size_t i = 0; i < staged.size(); ++i) staged_at[staged[i].slot] = static_cast<uint32_t>(i + 1);
    note_staged();
}

void Host::Impl::flush_ready() noexcept {
    size_t moved = 0;
    while (moved < staged_ready && commands.push(staged[moved])) ++moved;
    if (moved > 0) forget_staged(moved);
}

void Host::Impl::stand_in_if_alone() noexcept {
    // With no mixer running (a real-time host between renders, without
    // output), what waits is applied here once it is a ring's worth.
    if (output_active.load() || staged.size() < detail::CommandRing::kCapacity) return;
    bool idle = false;
    if (!mixing.compare_exchange_strong(idle, true, std::memory_order_acquire)) return;
    apply_published();
    take_ready_staged();
    leave_mixer();
}

void Host::Impl::take_ready_staged() noexcept {
    for (size_t i = 0; i < staged_ready; ++i) apply(staged[i]);
    forget_staged(staged_ready);
}

void Host::Impl::push(const Command& c) noexcept {
    std::chrono::steady_clock::time_point full_since{};
    while (!commands.push(c)) {
        if (commands.published() <= commands.consumed()) {
            // More unpublished changes than the ring holds (a hold with no
            // room to stage them): they go to the mixer before the hold's
            // VEX_unlock rather than being lost.
            reject("a hold of VEX_lock made more than %llu changes of 2D samples; they reach the mixer before its VEX_unlock",
                   static_cast<unsigned long long>(detail::CommandRing::kCapacity));
            commands.publish();
            continue;
        }
        // Room comes as the mixer takes what is published; this caller, not
        // the mixer, waits. A mixer that does not come (none runs: a
        // real-time host between renders, or the output thread kept in its
        // sink) is stood in for: the changes are applied here, in its place.
        const auto now = std::chrono::steady_clock::now();
        if (full_since == std::chrono::steady_clock::time_point{}) full_since = now;
        if (!output_active.load() || now - full_since >= kStandInAfter) {
            bool idle = false;
            if (mixing.compare_exchange_strong(idle, true, std::memory_order_acquire)) {
                apply_published();
                leave_mixer();
                continue;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void Host::Impl::publish_after_hold() noexcept {
    std::lock_guard lock(state_mutex);
    // Another thread that took the lock meanwhile publishes at its own end.
    if (anyone_holds_global()) return;
    staged_ready = staged.size();
    note_staged();
    flush_ready();
    commands.publish();
    stand_in_if_alone();
}

Command Host::Impl::command_for(CommandKind kind, size_t slot) const noexcept {
    Command c;
    c.kind = kind;
    c.slot = static_cast<uint32_t>(slot);
    c.params = controls[slot].params;
    return c;
}

// ------------------------------------------------------------------ mixer side

void Host::Impl::own_mixer() noexcept {
    // Only an application thread standing in for a mixer that did not come
    // (handoff's push, stand_in_if_alone) holds it, briefly.
    while (mixing.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
}

void Host::Impl::take_changes(size_t frames) noexcept {
    bool stuck = false;
    if (staged_any.load(std::memory_order_acquire) && anyone_holds_global()) {
        // Changes wait for a hold to end. One hold that lasts a second of
        // output is taken for one that never ends (a provider that does
        // not unlock): its changes are mixed from then on, refused once.
        // Threads taking turns at the lock are busy, not stuck: each new
        // hold starts the wait again.
        const uint64_t hold = global_holds.load();
        if (hold != stuck_hold.load(std::memory_order_relaxed)) {
            if (hold != waited_hold) {
                waited_hold = hold;
                waited_frames = 0;
            }
            waited_frames += frames;
            if (waited_frames >= static_cast<uint64_t>(detail::kMixerHoldSeconds) * config.output_rate) {
                stuck_hold.store(hold);
                reject("VEX_lock has been held by another thread for %u s of output without being released; the changes "
                       "made under it are mixed without waiting for its end",
                       detail::kMixerHoldSeconds);
            }
        }
        stuck = hold == stuck_hold.load(std::memory_order_relaxed);
    }
    apply_published();
    // What waits on the application side (the ring was full, or a hold
    // taken for stuck left it) is taken over here if no writer is busy,
    // never waiting for one: else at the next segment. The mixer then
    // applies it directly, after everything in the ring.
    if (!(stuck ? staged_any : staged_ready_any).load(std::memory_order_acquire) || !state_mutex.try_lock()) return;
    if (stuck) {
        staged_ready = staged.size();
        commands.publish();  // (changes that found no room to stage)
    }
    apply_published();  // (what was published meanwhile is older than what waits)
    take_ready_staged();
    state_mutex.unlock();
}

void Host::Impl::apply_published() noexcept {
    const uint64_t from = commands.consumed();
    const uint64_t to = commands.published();
    if (to <= from) return;
    for (uint64_t n = from; n < to; ++n) apply(commands.at(n));
    commands.consume_to(to);
}

void Host::Impl::release_half(Voice& v, int index) noexcept {
    Half& h = v.half[index];
    if (h.queued && v.done) v.done[h.copy].store(h.id, std::memory_order_release);
    h = Half{};
}

namespace {

// fade_out_now plays a copy of the voice on; that copy must not tell the
// application side that the voice's halves are done with.
template <class F>
void without_reports(Voice& v, F&& f) {
    std::atomic<uint32_t>* done = v.done;
    v.done = nullptr;
    f();
    v.done = done;
}

} // namespace

// Back to before its first feed: nothing queued, from the first frame.
void Host::Impl::clear_place(Voice& v) noexcept {
    v.fresh = true;
    v.started = false;
    v.dry = false;
    v.dry_frames = 0;
    release_half(v, 0);
    release_half(v, 1);
    v.play_half = 0;
    v.position = 0;
    v.resampler.reset(config.resampling);
}

void Host::Impl::reset_voice(Voice& v) noexcept {
    without_reports(v, [&] { fade_out_now(v); });
    clear_place(v);
}

void Host::Impl::silence_voice(size_t slot) noexcept {
    // No fade, no tail, nothing queued: the slot's next handle starts clean.
    Voice& v = voices[slot];
    v.gain[0] = v.gain[1] = 0.0f;
    v.ramp_done = v.ramp_length = 0;
    clear_place(v);
    tails[slot].at = 0;
    tails[slot].left = 0;
}

void Host::Impl::apply(const Command& c) noexcept {
    if (c.slot >= voices.size()) return;  // never written so; never read past the table either
    Voice& v = voices[c.slot];
    switch (c.kind) {
    case CommandKind::params:
        if (c.reverb) reverb.configure(c.predelay, c.decay);
        break;
    case CommandKind::reset:
        reset_voice(v);
        break;
    case CommandKind::load: {
        const int i = c.index & 1;
        release_half(v, i);  // (free already on the application side's word)
        v.half[i] = Half{c.data, c.bytes, true, c.id, c.copy, c.packed, c.silent_from, c.silent_to};
        // (The gap this ends was counted by the load itself: count_gap.)
        v.dry = false;
        v.dry_frames = 0;
        if (c.start) {
            v.started = true;
            v.play_half = i;
            v.position = 0;
            v.resampler.reset(config.resampling);
        }
        break;
    }
    case CommandKind::drop: {
        const int i = c.index & 1;
        if (!v.half[i].queued || v.half[i].id != c.id) break;  // played out meanwhile
        if (v.play_half != i) {
            release_half(v, i);
            break;
        }
        // Its frames are going: it fades out now (no time to fade on them),
        // and the sample moves on to its other half as at the half's end,
        // that one fading in from its first frame. Where the application
        // side took the other half for playing, this one started after its
        // last look: the order stays the one it knows (samples.cpp,
        // drop_half), the dropped half to be filled and played next.
        without_reports(v, [&] { fade_out_now(v); });
        release_half(v, i);
        v.position = 0;
        if (c.start) v.play_half ^= 1;
        v.resampler.reset(config.resampling);
        break;
    }
    case CommandKind::release:
        without_reports(v, [&] { fade_out_now(v); });
        release_half(v, 0);
        release_half(v, 1);
        break;
    case CommandKind::close:
        silence_voice(c.slot);
        break;
    }
    v.allocated = c.params.allocated;
    v.status = c.params.status;
    v.format = c.params.format;
    v.flags = c.params.flags;
    v.rate = c.params.rate;
    v.volume = c.params.volume;
    v.pan = c.params.pan;
    v.effect_volume = c.params.effect_volume;
    v.resampler.lend(c.params.wide);
    report_gap(c.slot);
}

void Host::Impl::report_gap(size_t slot) noexcept {
    const Voice& v = voices[slot];
    if (v.dry && !gap_open[slot]) {
        if (++gap_count[slot] > 0x7FFFFFu) gap_count[slot] = 1;  // 0 is no gap's number
        gap_open[slot] = 1;
    }
    if (!v.dry) gap_open[slot] = 0;
    const uint64_t word = v.dry ? kGapOpen | static_cast<uint64_t>(gap_count[slot]) << 40 | std::min(v.dry_frames, kGapFrames) : 0;
    if (word == gap_sent[slot]) return;
    gap_sent[slot] = word;
    gaps[slot].store(word, std::memory_order_relaxed);
}

void Host::Impl::count_gap(size_t slot) noexcept {
    // A gap counts as an underrun once the stream goes on after it: a
    // stream whose feeder has finished for good is not an underrun. Nor is
    // one that ran out unheard (fading to a pause, at volume 0): the mixer
    // counts its dry frames only where it should have sounded, and a gap of
    // none is no underrun.
    const uint64_t word = gaps[slot].load(std::memory_order_relaxed);
    detail::VoiceControl& c = controls[slot];
    if ((word & kGapOpen) == 0 || (word & kGapFrames) == 0 || gap_number(word) == c.gap_done) return;
    c.gap_done = gap_number(word);
    stats.underruns.fetch_add(1, std::memory_order_relaxed);
    stats.underrun_frames.fetch_add(word & kGapFrames, std::memory_order_relaxed);
}

} // namespace softhost
