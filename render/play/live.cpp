// Live playback through SDL2, loaded when a render plays: the card's
// callback renders each block as the card needs it.
#include "live.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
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

std::unique_ptr<LiveOutput> LiveOutput::open(int32_t rate, size_t block, std::string& error) {
    QuietStderr quiet;
    if (!load_sdl(error)) return nullptr;
    const Sdl& s = sdl();
    s.SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (s.InitSubSystem(SDL_INIT_AUDIO) != 0) {
        error = std::string("no audio output is available (SDL: ") + s.GetError() + ")";
        return nullptr;
    }
    std::unique_ptr<LiveOutput> out(new LiveOutput());
    out->rate_ = rate;
    out->block_ = std::clamp<size_t>(block, 256, 4096);
    // Room for a block and what the headphone chain may hand on at once.
    out->held_.reserve(2 * 4 * 4096);
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = static_cast<Uint16>(out->block_);
    want.callback = &LiveOutput::pull;
    want.userdata = out.get();
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts, and the callback is asked for
    // blocks of the size wanted.
    const SDL_AudioDeviceID device = s.OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        error = std::string("no audio device is available (SDL: ") + s.GetError() +
                "); SDL_AUDIODRIVER chooses another SDL audio driver";
        s.QuitSubSystem(SDL_INIT_AUDIO);
        return nullptr;
    }
    out->device_ = device;
    const char* driver = s.GetCurrentAudioDriver();
    out->driver_ = driver ? driver : "unknown";
    return out;
}

LiveOutput::~LiveOutput() {
    sdl().CloseAudioDevice(device_);
    sdl().QuitSubSystem(SDL_INIT_AUDIO);
}

void LiveOutput::queue(const int16_t* interleaved, size_t frames) {
    size_t values = 2 * frames;
    // Straight into the card's buffer while nothing is held before it: a
    // block pulled for a pull of its own size is copied once, not twice.
    if (held_.size() == held_from_ && direct_room_ > 0) {
        const size_t now = std::min(values, direct_room_);
        std::memcpy(direct_, interleaved, now * sizeof(int16_t));
        direct_ += now;
        direct_room_ -= now;
        interleaved += now;
        values -= now;
    }
    held_.insert(held_.end(), interleaved, interleaved + values);
}

void LiveOutput::pull(void* self, uint8_t* stream, int bytes) {
    const size_t frames = bytes > 0 ? static_cast<size_t>(bytes) / (2 * sizeof(int16_t)) : 0;
    static_cast<LiveOutput*>(self)->fill(reinterpret_cast<int16_t*>(stream), frames);
}

void LiveOutput::fill(int16_t* out, size_t frames) {
    const size_t wanted = 2 * frames;
    // What was held from the last pull goes first; queue() writes the rest
    // of the pull straight in.
    size_t given = std::min(wanted, held_.size() - held_from_);
    if (given > 0) std::memcpy(out, held_.data() + held_from_, given * sizeof(int16_t));
    held_from_ += given;
    direct_ = out + given;
    direct_room_ = wanted - given;
    if (!ended_) {
        try {
            while (direct_room_ > 0) {
                if (!(*produce_)()) {
                    ended_ = true;
                    break;
                }
            }
        } catch (...) {
            failure_ = std::current_exception();
            ended_ = true;
        }
    }
    given = wanted - direct_room_;
    direct_ = nullptr;
    direct_room_ = 0;
    if (failure_) given = 0;
    if (given < wanted) std::memset(out + given, 0, (wanted - given) * sizeof(int16_t));
    // Keep what is left at the front: the buffer never grows past a block
    // or two, so the move is short.
    if (held_from_ == held_.size()) {
        held_.clear();
        held_from_ = 0;
    } else if (held_from_ > held_.size() / 2) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_from_));
        held_from_ = 0;
    }
    played_.fetch_add(given / 2, std::memory_order_relaxed);
    if (ended_ && (failure_ || held_from_ == held_.size())) {
        std::lock_guard lock(done_mutex_);
        if (!done_) {
            done_ = true;
            done_wake_.notify_all();
        }
    }
}

void LiveOutput::play(const Produce& produce, const Idle& idle) {
    produce_ = &produce;
    ended_ = false;
    failure_ = nullptr;
    done_ = false;
    held_.clear();
    held_from_ = 0;
    // Whatever ends the play, the callback has stopped when this returns:
    // pausing waits for one that runs.
    struct Pause {
        const LiveOutput& out;
        ~Pause() { sdl().PauseAudioDevice(out.device_, 1); }
    } pause{*this};
    sdl().PauseAudioDevice(device_, 0);
    if (!idle) {
        std::unique_lock lock(done_mutex_);
        done_wake_.wait(lock, [&] { return done_; });
    }
    while (idle) {
        {
            std::unique_lock lock(done_mutex_);
            if (done_wake_.wait_for(lock, std::chrono::milliseconds(250), [&] { return done_; })) break;
        }
        idle(played_.load(std::memory_order_relaxed));
    }
    if (failure_) std::rethrow_exception(failure_);
    // The last block is the card's now: it plays out before the device
    // closes.
    const int rate = rate_ > 0 ? rate_ : 44100;
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * 1000 * static_cast<int64_t>(block_) / rate + 10));
}

} // namespace render
