// Live playback of the headphone render: a sound card that is handed the
// stereo mix and plays the two ears made from it.
#ifndef Z3D_RENDER_LIVE_HEADPHONES_H
#define Z3D_RENDER_LIVE_HEADPHONES_H

#include "decode_chain.h"
#include "player.h"

namespace render {

class HeadphoneLive : public LiveDevice {
public:
    HeadphoneLive(LiveDevice& card, int32_t rate, DecodeMode mode, DecodeLayout layout, const VirtualSpeakers& head);

    // What the card still has to play; the part of a block that the
    // convolution still holds (under one block) is not counted, so that a
    // player waiting for the card to run dry is not kept waiting.
    size_t queued_frames() const override { return card_.queued_frames(); }
    void queue(const int16_t* interleaved, size_t frames) override { chain_.add(interleaved, frames); }
    // After the render: hands the card what the convolution still holds.
    void finish() { chain_.finish(); }

private:
    LiveDevice& card_;
    DecodeChain chain_;
};

} // namespace render

#endif // Z3D_RENDER_LIVE_HEADPHONES_H
