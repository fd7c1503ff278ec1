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

    size_t block_frames() const override { return card_.block_frames(); }
    void queue(const int16_t* interleaved, size_t frames) override { chain_.add(interleaved, frames); }
    // The card plays the ears; once the scene is over, what the convolution
    // still holds follows.
    void play(const Produce& produce, const Idle& idle) override;

private:
    LiveDevice& card_;
    DecodeChain chain_;
};

} // namespace render

#endif // Z3D_RENDER_LIVE_HEADPHONES_H
