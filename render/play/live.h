// Live playback through SDL2: a queue that the player feeds as the sound
// card drains it.
#ifndef Z3D_RENDER_LIVE_H
#define Z3D_RENDER_LIVE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "player.h"

namespace render {

class LiveOutput : public LiveDevice {
public:
    // Opens the default audio device for 16-bit stereo at `rate`. Returns
    // null and sets `error` when there is none. SDL installs no signal
    // handlers of its own: Ctrl-C stays the program's.
    static std::unique_ptr<LiveOutput> open(int32_t rate, std::string& error);
    // Closes the device at once, dropping what is still queued.
    ~LiveOutput() override;
    LiveOutput(const LiveOutput&) = delete;
    LiveOutput& operator=(const LiveOutput&) = delete;

    size_t queued_frames() const override;
    // Throws std::runtime_error when SDL refuses the audio.
    void queue(const int16_t* interleaved, size_t frames) override;
    void silence() override;
    // Once the queue is empty: waits for the device's own buffer to play out.
    void finish();
    std::string driver() const { return driver_; }

private:
    LiveOutput() = default;
    uint32_t device_ = 0;
    int32_t rate_ = 0;
    uint32_t buffer_frames_ = 0; // the device's own: what plays once the queue is empty
    std::string driver_;
};

} // namespace render

#endif // Z3D_RENDER_LIVE_H
