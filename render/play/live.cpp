// Live playback through SDL2, loaded when a render plays: a queue the player
// feeds as the card drains it.
#include "live.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <SDL.h>

namespace render {

namespace {

// The sound libraries under SDL print their own chatter on stderr while
// they look for a device; SDL's error text says what matters.
class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietStderr() {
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

// SDL2 and the forty-odd libraries it pulls in are loaded only when a
// render plays live: linked in, they cost every run some 10 ms of start-up.
struct Sdl {
    decltype(&SDL_SetHint) SetHint = nullptr;
    decltype(&SDL_InitSubSystem) InitSubSystem = nullptr;
    decltype(&SDL_QuitSubSystem) QuitSubSystem = nullptr;
    decltype(&SDL_GetError) GetError = nullptr;
    decltype(&SDL_OpenAudioDevice) OpenAudioDevice = nullptr;
    decltype(&SDL_CloseAudioDevice) CloseAudioDevice = nullptr;
    decltype(&SDL_PauseAudioDevice) PauseAudioDevice = nullptr;
    decltype(&SDL_GetCurrentAudioDriver) GetCurrentAudioDriver = nullptr;
    decltype(&SDL_QueueAudio) QueueAudio = nullptr;
    decltype(&SDL_GetQueuedAudioSize) GetQueuedAudioSize = nullptr;
    decltype(&SDL_ClearQueuedAudio) ClearQueuedAudio = nullptr;
};

constexpr const char* SDL_LIBRARY = "libSDL2-2.0.so.0";

// The library's entries, or null with `error` saying what is missing. The
// library stays loaded for the rest of the process (SDL keeps threads).
const Sdl* load_sdl(std::string& error) {
    static Sdl sdl;
    static std::string failure;
    static const bool loaded = [] {
        void* library = ::dlopen(SDL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = ::dlerror();
            failure = std::string("live playback needs SDL2, which does not load (") + (why ? why : SDL_LIBRARY) + ")";
            return false;
        }
        bool all = true;
        auto find = [&](auto& entry, const char* name) {
            entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(library, name));
            if (!entry && all) {
                failure = std::string("live playback needs SDL2, and ") + SDL_LIBRARY + " has no " + name;
                all = false;
            }
        };
        find(sdl.SetHint, "SDL_SetHint");
        find(sdl.InitSubSystem, "SDL_InitSubSystem");
        find(sdl.QuitSubSystem, "SDL_QuitSubSystem");
        find(sdl.GetError, "SDL_GetError");
        find(sdl.OpenAudioDevice, "SDL_OpenAudioDevice");
        find(sdl.CloseAudioDevice, "SDL_CloseAudioDevice");
        find(sdl.PauseAudioDevice, "SDL_PauseAudioDevice");
        find(sdl.GetCurrentAudioDriver, "SDL_GetCurrentAudioDriver");
        find(sdl.QueueAudio, "SDL_QueueAudio");
        find(sdl.GetQueuedAudioSize, "SDL_GetQueuedAudioSize");
        find(sdl.ClearQueuedAudio, "SDL_ClearQueuedAudio");
        return all;
    }();
    if (!loaded) {
        error = failure;
        return nullptr;
    }
    return &sdl;
}

// Only reached through a LiveOutput, which open() makes after a load.
const Sdl& sdl() {
    std::string unused;
    return *load_sdl(unused);
}

} // namespace

std::unique_ptr<LiveOutput> LiveOutput::open(int32_t rate, std::string& error) {
    QuietStderr quiet;
    if (!load_sdl(error)) return nullptr;
    const Sdl& s = sdl();
    s.SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (s.InitSubSystem(SDL_INIT_AUDIO) != 0) {
        error = std::string("no audio output is available (SDL: ") + s.GetError() + ")";
        return nullptr;
    }
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = 1024;
    want.callback = nullptr; // queued audio
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID device = s.OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        error = std::string("no audio device is available (SDL: ") + s.GetError() +
                "); SDL_AUDIODRIVER chooses another SDL audio driver";
        s.QuitSubSystem(SDL_INIT_AUDIO);
        return nullptr;
    }
    std::unique_ptr<LiveOutput> out(new LiveOutput());
    out->device_ = device;
    out->rate_ = rate;
    out->buffer_frames_ = have.samples;
    const char* driver = s.GetCurrentAudioDriver();
    out->driver_ = driver ? driver : "unknown";
    s.PauseAudioDevice(device, 0);
    return out;
}

LiveOutput::~LiveOutput() {
    sdl().CloseAudioDevice(device_);
    sdl().QuitSubSystem(SDL_INIT_AUDIO);
}

void LiveOutput::queue(const int16_t* interleaved, size_t frames) {
    if (sdl().QueueAudio(device_, interleaved, static_cast<Uint32>(frames * 2 * sizeof(int16_t))) != 0) {
        throw std::runtime_error(std::string("the sound card took no more audio (SDL: ") + sdl().GetError() + ")");
    }
}

size_t LiveOutput::queued_frames() const { return sdl().GetQueuedAudioSize(device_) / (2 * sizeof(int16_t)); }

void LiveOutput::silence() {
    sdl().PauseAudioDevice(device_, 1);
    sdl().ClearQueuedAudio(device_);
}

void LiveOutput::finish() {
    const int rate = rate_ > 0 ? rate_ : 44100;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 * static_cast<int64_t>(buffer_frames_) / rate + 10));
}

} // namespace render
