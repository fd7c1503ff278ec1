// Live playback through SDL2: a queue that the host's output thread feeds
// and the sound card drains.
#ifndef Z3D_RENDER_LIVE_H
#define Z3D_RENDER_LIVE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace render {

class LiveOutput {
public:
    // Opens the default audio device for 16-bit stereo at `rate`. Returns
    // null and sets `error` when there is none.
    static std::unique_ptr<LiveOutput> open(int32_t rate, std::string& error);
    ~LiveOutput();
    LiveOutput(const LiveOutput&) = delete;
    LiveOutput& operator=(const LiveOutput&) = delete;

    // Safe from any thread. Throws std::runtime_error when SDL refuses the audio.
    void queue(const int16_t* interleaved, size_t frames);
    // Waits until everything queued has been played.
    void drain();
    std::string driver() const { return driver_; }

private:
    LiveOutput() = default;
    uint32_t device_ = 0;
    int32_t rate_ = 0;
    std::string driver_;
};

} // namespace render

#endif // Z3D_RENDER_LIVE_H
