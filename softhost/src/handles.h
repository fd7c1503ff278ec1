// The handles the host hands out: the top nibble names the kind, so that a
// handle of one kind passed where another is expected is recognised as
// unknown. A 2D sample's or a timer's handle also carries its slot (plus
// one, so that no handle is 0) and the slot's generation, which a release
// moves on, so that a handle kept past its release is refused.
#ifndef SOFTHOST_HANDLES_H
#define SOFTHOST_HANDLES_H

#include <cstddef>
#include <cstdint>

namespace softhost::detail {

constexpr uint32_t kSampleTag = 0x10000000u;
constexpr uint32_t kTimerTag = 0x20000000u;
constexpr uint32_t kDriverTag = 0x30000000u;
constexpr uint32_t kProviderTag = 0x40000000u;
constexpr uint32_t kTagMask = 0xF0000000u;

// Bits 16..27 the generation, bits 0..15 the slot plus one.
constexpr uint32_t kGenerationMask = 0xFFFu;
constexpr size_t kMaxSlots = 0xFFFFu;

constexpr uint32_t slot_handle(uint32_t tag, uint32_t generation, size_t slot) noexcept {
    return tag | ((generation & kGenerationMask) << 16) | static_cast<uint32_t>((slot + 1) & 0xFFFFu);
}

// The generation a slot takes when its handle is released.
constexpr uint32_t next_generation(uint32_t generation) noexcept { return (generation + 1) & kGenerationMask; }

// The slot that `handle` names, if it is of kind `tag` and names one of
// `slots`; the caller still checks the slot's generation against
// handle_generation().
constexpr bool handle_slot(uint32_t handle, uint32_t tag, size_t slots, size_t& slot) noexcept {
    const uint32_t low = handle & 0xFFFFu;
    if ((handle & kTagMask) != tag || low == 0 || low - 1 >= slots) return false;
    slot = low - 1;
    return true;
}

constexpr uint32_t handle_generation(uint32_t handle) noexcept { return (handle >> 16) & kGenerationMask; }

} // namespace softhost::detail

#endif // SOFTHOST_HANDLES_H
