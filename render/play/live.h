// Live playback through SDL2: the card's callback asks the player for each
// block as it needs it.
#ifndef Z3D_RENDER_LIVE_H
#define Z3D_RENDER_LIVE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "live_block.h"
#include "player.h"

namespace render {

class LiveOutput : public LiveDevice {
public:
    // Opens the default audio device for 16-bit stereo at `rate`, pulling
    // `block` frames at a time. Returns null and sets `error` when there is
    // none. SDL installs no signal handlers of its own: Ctrl-C stays the
    // program's.
    static std::unique_ptr<LiveOutput> open(int32_t rate, size_t block, std::string& error);
    // Closes the device at once.
    ~LiveOutput() override;
    LiveOutput(const LiveOutput&) = delete;
    LiveOutput& operator=(const LiveOutput&) = delete;

    size_t block_frames() const override { return block_; }
    void queue(const int16_t* interleaved, size_t frames) override;
    void play(const Produce& produce, const Idle& idle) override;
    std::string driver() const { return driver_; }

private:
    LiveOutput() = default;
    // SDL's callback, on its audio thread.
    static void pull(void* self, uint8_t* stream, int bytes);
    void fill(int16_t* out, size_t frames);

    uint32_t device_ = 0;
    int32_t rate_ = 0;
    size_t block_ = 1024;
    std::string driver_;
    // Rendered and not yet handed to the card; only the callback's thread
    // touches it while the card plays.
    std::vector<int16_t> held_;
    size_t held_from_ = 0; // values already handed on
    // The rest of the card's buffer in the pull under way: queue() fills it
    // first.
    int16_t* direct_ = nullptr;
    size_t direct_room_ = 0; // values
    const Produce* produce_ = nullptr;
    bool ended_ = false;   // produce said the scene is over, or threw
    std::exception_ptr failure_;
    std::atomic<uint64_t> played_{0};
    std::mutex done_mutex_;
    std::condition_variable done_wake_;
    bool done_ = false;    // ended and everything held handed on
};

} // namespace render

#endif // Z3D_RENDER_LIVE_H
