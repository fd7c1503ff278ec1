// Standard input, output and error when the renderer starts without them
// (`>&-`): /dev/null takes their places, so that no file the renderer opens
// later can take descriptor 0, 1 or 2 and receive what was meant for them.
#ifndef Z3D_RENDER_STANDARD_STREAMS_H
#define Z3D_RENDER_STANDARD_STREAMS_H

namespace render {

// Opens /dev/null on each of descriptors 0-2 that is closed, and remembers
// which were. Called first thing in main().
void reserve_standard_streams();

// Whether descriptor `fd` (0, 1 or 2) was closed when the process started.
bool standard_stream_closed(int fd);

} // namespace render

#endif // Z3D_RENDER_STANDARD_STREAMS_H
