// libsndfile gives each Ogg stream it writes a random serial number, so two
// renders of one scene would differ; the renderer's outputs are the same
// bytes for the same scene, so the serial is set afterwards.
#ifndef Z3D_RENDER_OGG_SERIAL_H
#define Z3D_RENDER_OGG_SERIAL_H

#include <cstdint>
#include <string>

namespace render {

constexpr uint32_t OGG_SERIAL = 0x7A33D001u;

// Rewrites every page of the Ogg file open (read and write) at `fd` with
// `serial` and its checksum anew. Returns an error text, empty when done.
std::string set_ogg_serial(int fd, uint32_t serial = OGG_SERIAL);

} // namespace render

#endif // Z3D_RENDER_OGG_SERIAL_H
