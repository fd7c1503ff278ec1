// When the output thread renders each block, and which blocks it drops
// after a stall: plain arithmetic on frame counts, apart from the thread so
// that the tests can drive it with any clock.
#ifndef SOFTHOST_OUTPUT_SCHEDULE_H
#define SOFTHOST_OUTPUT_SCHEDULE_H

#include <algorithm>
#include <cstdint>

namespace softhost::detail {

// Positions and clock readings are frames since the output started. The
// block at position p is due at the sink when the clock reaches p.
struct OutputSchedule {
    uint64_t block = 1;  // frames per block
    uint64_t lead = 0;   // frames rendered ahead of the clock
    uint64_t next = 0;   // position of the next block to render
    // The lead is built (at the start, after a stall) at twice the clock's
    // speed from this clock reading and position: the blocks are spread out
    // instead of rendered in one burst.
    uint64_t ramp_clock = 0;
    uint64_t ramp_from = 0;

    // The clock reading from which the next block may be rendered.
    uint64_t render_at() const {
        const uint64_t steady = next > lead ? next - lead : 0;
        const uint64_t ramp = ramp_clock + (next - ramp_from + 1) / 2;
        return std::max(steady, ramp);
    }

    // At clock reading `now`, before the next block is rendered: the blocks
    // whose whole time has passed are dropped, and the lead is built again
    // from here. Returns how many were dropped.
    uint64_t skip_passed(uint64_t now) {
        if (now < next || now - next < block) return 0;
        const uint64_t passed = (now - next) / block;
        next += passed * block;
        ramp_clock = now;
        ramp_from = next;
        return passed;
    }

    void rendered() { next += block; }
};

} // namespace softhost::detail

#endif // SOFTHOST_OUTPUT_SCHEDULE_H
