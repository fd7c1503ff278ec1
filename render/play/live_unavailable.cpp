// Live playback in a renderer built without SDL2 (the quick demo build):
// --play is refused with the reason, everything else works.
#include "live.h"

namespace render {

std::unique_ptr<LiveOutput> LiveOutput::open(int32_t, std::string& error) {
    error = "this z3d-render was built without live playback (SDL2); build it with Z3D_LIVE_PLAYBACK=ON "
            "(./run build does) to use --play";
    return nullptr;
}

LiveOutput::~LiveOutput() = default;

// Never reached: open() gives no LiveOutput to call them on.
size_t LiveOutput::queued_frames() const { return 0; }
void LiveOutput::queue(const int16_t*, size_t) {}
void LiveOutput::silence() {}
void LiveOutput::finish() {}

} // namespace render
