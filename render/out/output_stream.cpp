// An output stream onto an output file, so that a long report is not gathered
// in memory.
#include "output_stream.h"

#include "render_error.h"

namespace render {

namespace {

constexpr size_t BUFFER_BYTES = 64 * 1024;

} // namespace

OutputStream::Buffer::Buffer(OutputFile& f) : file(f), space(BUFFER_BYTES) {
    setp(space.data(), space.data() + space.size());
}

bool OutputStream::Buffer::drain() {
    const size_t bytes = static_cast<size_t>(pptr() - pbase());
    setp(space.data(), space.data() + space.size());
    if (!error.empty()) return false;
    // The file's errors are kept, not thrown: a stream would take them for
    // its own and say only that it failed.
    try {
        file.write(space.data(), bytes);
        return true;
    } catch (const RenderInterrupted& e) {
        stop_signal = e.signal();
        error = e.what();
    } catch (const RenderError& e) {
        error = e.what();
    }
    return false;
}

OutputStream::Buffer::int_type OutputStream::Buffer::overflow(int_type c) {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int OutputStream::Buffer::sync() { return drain() ? 0 : -1; }

OutputStream::OutputStream(OutputFile& file) : std::ostream(nullptr), buffer_(file) { rdbuf(&buffer_); }

OutputStream::~OutputStream() { buffer_.pubsync(); }

} // namespace render
