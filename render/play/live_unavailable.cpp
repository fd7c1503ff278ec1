// Live playback in a renderer built without SDL2 (the quick demo build):
// --play is refused with the reason, everything else works.
#include "live.h"

namespace render {

std::unique_ptr<LiveOutput> LiveOutput::open(int32_t, size_t, std::string& error) {
    error = "this z3d-render was built without live playback (SDL2); build it with Z3D_LIVE_PLAYBACK=ON "
            "(./run build does) to use --play";
    return nullptr;
}

LiveOutput::~LiveOutput() = default;

// Never reached: open() gives no LiveOutput to call them on.
void LiveOutput::queue(const int16_t*, size_t) {}
void LiveOutput::play(const Produce&, const Idle&) {}
void LiveOutput::pull(void*, uint8_t*, int) {}
void LiveOutput::fill(int16_t*, size_t) {}

} // namespace render
