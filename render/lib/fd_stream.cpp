/*
 * Gathers what is streamed into a 64 KiB buffer and writes it to the descriptor when the buffer is
 * full, on a flush and on destruction. The first failure is kept in `error`, and from then on
 * overflow() and sync() fail without writing again.
 */
#include "fd_stream.h"

#include <unistd.h>

#include <cerrno>

namespace render {

namespace {

constexpr size_t BUFFER_BYTES = 64 * 1024;

} // namespace

FdStream::Buffer::Buffer(int fd_) : fd(fd_), space(BUFFER_BYTES) { setp(space.data(), space.data() + space.size()); }

bool FdStream::Buffer::drain() {
    const char* p = pbase();
    while (p < pptr()) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(pptr() - p));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (error == 0) error = n < 0 ? errno : EIO;
            // What could not be written is dropped: the stream has failed.
            setp(space.data(), space.data() + space.size());
            return false;
        }
        p += n;
    }
    setp(space.data(), space.data() + space.size());
    return true;
}

FdStream::Buffer::int_type FdStream::Buffer::overflow(int_type c) {
    if (error != 0 || !drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int FdStream::Buffer::sync() { return error == 0 && drain() ? 0 : -1; }

// The base is built before buffer_ exists, so it starts with no buffer; rdbuf() then attaches it
// and clears the bad state that the null one set.
FdStream::FdStream(int fd) : std::ostream(nullptr), buffer_(fd) { rdbuf(&buffer_); }

// A failure here can no longer be asked for, so flush before reading error(). The descriptor must
// still be open.
FdStream::~FdStream() { buffer_.pubsync(); }

} // namespace render
