// How 2D sample changes travel from the application side to the mixer
// without either waiting for the other.
//
// The application side (every VEX_* call, under state_mutex) keeps its own
// view of each sample (VoiceControl) and answers every query from it. Each
// change is also written as a Command into one ring that the mixer reads at
// the start of each segment it mixes; the mixer owns its Voice records and
// touches nothing else of the application side. What the mixer hands back
// is one word per copy buffer: the load it has finished with (played out,
// dropped or cleared), which tells the application side both that a half
// is free again and that its copy may be written over.
//
// Commands reach the mixer only once published: at once outside any hold
// of VEX_lock; what is written while some thread holds it waits on the
// application side (staged, a sample's parameters folded into one change)
// and goes to the ring at the outermost VEX_unlock, so that what a provider
// does under its lock lands in one segment.
#ifndef SOFTHOST_HANDOFF_H
#define SOFTHOST_HANDOFF_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/host_api.h"
#include "resampler.h"

namespace softhost::detail {

// A load is copied into memory of the host's own, so that a provider that
// writes its buffer again cannot race the mix. Two copies may be queued and
// two more written while the mixer has not yet seen an end or a drop of the
// first two: four are made room for when a handle is first given out. A
// sample ended and fed again more often than that between two mixes gets
// more, on the caller's thread, up to kHalfCopies.
constexpr size_t kHalfCopies = 16;
constexpr size_t kReservedCopies = 4;
constexpr size_t kHalfCopyBytes = 32 * 1024;  // reserved per copy

// Everything of a sample that the application sets and the mixer follows.
struct VoiceParams {
    bool allocated = false;
    int32_t status = SAMPLE_FREE;
    int32_t format = HOST_FORMAT_STEREO_16;
    uint32_t flags = HOST_FLAGS_SIGNED;
    int32_t rate = 44100;
    int32_t volume = 127;
    int32_t pan = 64;
    float effect_volume = 0.0f;
    // The wide history buffer the sample's rates want (VoiceControl::wide),
    // once there is one.
    WideHistory* wide = nullptr;
};

// One half as the application side sees it. id 0: free.
struct HalfView {
    uint32_t id = 0;
    uint32_t copy = 0;            // which copy buffer holds it
    const void* source = nullptr;  // the caller's memory it was copied from
};

struct VoiceControl {
    uint32_t generation = 1;
    bool started = false;  // fed since init or end
    VoiceParams params;
    HalfView half[2];
    int32_t play_half = 0;  // the half playing, or to play next, once the mixer is through what it was given
    uint32_t last_id = 0;   // ids of loads, per voice; 0 is never one
    uint32_t gap_done = 0;  // the number of the mixer's gap already counted or ended by a reset
    std::vector<uint8_t> copy[kHalfCopies];
    uint32_t copy_id[kHalfCopies] = {};  // the load last copied into each, 0: never used
    // Allocated here the first time a rate wants it, lent to the mixer's
    // voice and kept until the host goes (the mixer may hold it meanwhile).
    std::unique_ptr<WideHistory> wide;
};

enum class CommandKind : uint8_t {
    params,   // parameters only
    reset,    // init or end: the halves and the place cleared (what sounded fades on its own)
    load,     // a half queued
    drop,     // a queued half's memory went away: dropped if still queued (fading out if it plays)
    release,  // the handle given back: fades out and stops
    close,    // the driver closed: silent at once and for good, nothing queued, no fade
};

struct Command {
    CommandKind kind = CommandKind::params;
    uint8_t index = 0;        // load, drop: the half
    uint8_t copy = 0;         // load: the copy buffer
    bool start = false;       // load: the first since init or end; drop: the half the application side takes for playing
    bool reverb = false;      // params: configure the reverb with predelay and decay
    uint32_t slot = 0;        // the voice
    uint32_t id = 0;          // load, drop: the load's id
    uint32_t bytes = 0;       // load: the bytes loaded
    const uint8_t* data = nullptr;  // load: the copy
    uint8_t packed = 0;       // load: the copy holds the left samples alone, the right this Mirror relation of them
    uint32_t silent_from = 0;  // load, packed: frames [silent_from, silent_to) are silent, whatever the relation
    uint32_t silent_to = 0;
    float predelay = 0.0f;
    float decay = 1.0f;
    VoiceParams params;  // the voice's parameters once this change is made
};

// A bounded ring with one writer at a time (state_mutex serialises the
// writers) and one reader (whoever owns the mixer, see Host::Impl::mixing).
class CommandRing {
public:
    static constexpr uint64_t kCapacity = 16384;

    CommandRing() : ring_(kCapacity) {}

    // Writer: false when the ring is full (nothing written).
    bool push(const Command& c) noexcept {
        const uint64_t w = written_.load(std::memory_order_relaxed);
        if (w - consumed_.load(std::memory_order_acquire) >= kCapacity) return false;
        ring_[w % kCapacity] = c;
        written_.store(w + 1, std::memory_order_release);
        return true;
    }
    void publish() noexcept { published_.store(written_.load(std::memory_order_relaxed), std::memory_order_release); }
    bool unpublished() const noexcept {
        return published_.load(std::memory_order_relaxed) != written_.load(std::memory_order_relaxed);
    }

    // Reader.
    uint64_t consumed() const noexcept { return consumed_.load(std::memory_order_relaxed); }
    uint64_t published() const noexcept { return published_.load(std::memory_order_acquire); }
    uint64_t written() const noexcept { return written_.load(std::memory_order_acquire); }
    const Command& at(uint64_t n) const noexcept { return ring_[n % kCapacity]; }
    void consume_to(uint64_t n) noexcept { consumed_.store(n, std::memory_order_release); }

private:
    std::vector<Command> ring_;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> published_{0};
    std::atomic<uint64_t> consumed_{0};
};

} // namespace softhost::detail

#endif // SOFTHOST_HANDOFF_H
