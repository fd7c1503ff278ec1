// Live playback of the headphone render: the card gets the two ears made from
// the stereo mix.
#include "live_headphones.h"

namespace render {

HeadphoneLive::HeadphoneLive(LiveDevice& card, int32_t rate, DecodeMode mode, DecodeLayout layout,
                             const VirtualSpeakers& head)
    : card_(card), chain_(rate, mode, layout, &head) {
    chain_.on_headphones([this](const int16_t* ears, size_t frames) { card_.queue(ears, frames); });
}

void HeadphoneLive::play(const Produce& produce, const Idle& idle) {
    bool finished = false;
    card_.play(
        [&]() {
            if (produce()) return true;
            if (finished) return false;
            finished = true;
            chain_.finish();
            return true;
        },
        idle);
}

} // namespace render
