/*
 * Plays 16-bit stereo through SDL's queue instead of a callback: open() starts the device, queue()
 * pushes frames, and queued_frames() tells the feeder how much SDL still holds. Once that reaches
 * zero, finish() covers the last device buffer; silence() drops what is left instead. The
 * destructor undoes what open() set up.
 */
#include "live.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <SDL.h>

namespace render {

namespace {

// The sound libraries under SDL print their own chatter on stderr while
// they look for a device; SDL's error text says what matters.
class QuietStderr {
public:
    QuietStderr() {
        // Flushed first, so that text buffered earlier still reaches the real stderr. The redirect
        // affects the whole process, not just SDL.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietStderr() {
        // Flushed while still redirected, so that buffered chatter goes to /dev/null too.
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

} // namespace

std::unique_ptr<LiveOutput> LiveOutput::open(int32_t rate, std::string& error) {
    QuietStderr quiet;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        error = std::string("no audio output is available (SDL: ") + SDL_GetError() + ")";
        return nullptr;
    }
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = 1024;
    want.callback = nullptr; // queued audio
    SDL_AudioSpec have{};
    // No changes are allowed, so SDL converts where the hardware differs and `rate` stays true for
    // the queue.
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        error = std::string("no audio device is available (SDL: ") + SDL_GetError() +
                "); SDL_AUDIODRIVER chooses another SDL audio driver";
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return nullptr;
    }
    std::unique_ptr<LiveOutput> out(new LiveOutput());
    out->device_ = device;
    out->rate_ = rate;
    out->buffer_frames_ = have.samples;
    const char* driver = SDL_GetCurrentAudioDriver();
    out->driver_ = driver ? driver : "unknown";
    SDL_PauseAudioDevice(device, 0);
    return out;
}

LiveOutput::~LiveOutput() {
    SDL_CloseAudioDevice(device_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void LiveOutput::queue(const int16_t* interleaved, size_t frames) {
    if (SDL_QueueAudio(device_, interleaved, static_cast<Uint32>(frames * 2 * sizeof(int16_t))) != 0) {
        throw std::runtime_error(std::string("the sound card took no more audio (SDL: ") + SDL_GetError() + ")");
    }
}

size_t LiveOutput::queued_frames() const { return SDL_GetQueuedAudioSize(device_) / (2 * sizeof(int16_t)); }

void LiveOutput::silence() {
    SDL_PauseAudioDevice(device_, 1);
    SDL_ClearQueuedAudio(device_);
}

void LiveOutput::finish() {
    // The queue count leaves out the buffer already handed to the device, so its length is slept
    // through: 1024 frames at 44100 Hz give 23 + 10 = 33 ms.
    const int rate = rate_ > 0 ? rate_ : 44100;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 * static_cast<int64_t>(buffer_frames_) / rate + 10));
}

} // namespace render
