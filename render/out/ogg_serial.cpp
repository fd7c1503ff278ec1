// The serial numbers of a written Ogg file set afterwards, so that one scene
// gives the same bytes.
#include "ogg_serial.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <ogg/ogg.h>

namespace render {

namespace {

// Walks an Ogg file page by page and overwrites, in place, the serial number and checksum in each
// page header. The helpers loop until the whole count is transferred and take explicit positions,
// so the descriptor's offset plays no part in the walk. No size changes: each body is read but not
// written back, and the sizes read give the next page's position.
bool read_at(int fd, unsigned char* p, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
        at += got;
    }
    return true;
}

bool write_at(int fd, const unsigned char* p, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t put = ::pwrite(fd, p, n, at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
        at += put;
    }
    return true;
}

} // namespace

std::string set_ogg_serial(int fd, uint32_t serial) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return std::strerror(errno);
    std::vector<unsigned char> header(27 + 255);
    std::vector<unsigned char> body;
    for (off_t at = 0; at < end;) {
        // A page: 27 bytes, then its segment table, then the body those
        // segments add up to.
        if (!read_at(fd, header.data(), 27, at) || std::memcmp(header.data(), "OggS", 4) != 0) {
            return "not an Ogg page at byte " + std::to_string(at);
        }
        // One byte, so at most 255 segments, which is why the 27 + 255 byte buffer fits every
        // header.
        const size_t segments = header[26];
        if (!read_at(fd, header.data() + 27, segments, at + 27)) return "a page cut short at byte " + std::to_string(at);
        size_t body_bytes = 0;
        // Lacing values of 255, 255 and 10 give a body of 520 bytes.
        for (size_t i = 0; i < segments; ++i) body_bytes += header[27 + i];
        body.resize(body_bytes);
        const off_t body_at = at + 27 + static_cast<off_t>(segments);
        if (body_bytes > 0 && !read_at(fd, body.data(), body_bytes, body_at)) {
            return "a page cut short at byte " + std::to_string(at);
        }
        // Low byte first: 0x7A33D001 is stored as 01 D0 33 7A.
        for (int i = 0; i < 4; ++i) header[14 + i] = static_cast<unsigned char>(serial >> (8 * i));
        ogg_page page{};
        page.header = header.data();
        page.header_len = static_cast<long>(27 + segments);
        page.body = body.data();
        page.body_len = static_cast<long>(body_bytes);
        // The checksum covers header and body, so the new serial must already be in place.
        ogg_page_checksum_set(&page);
        if (!write_at(fd, header.data(), 27 + segments, at)) return std::strerror(errno);
        at = body_at + static_cast<off_t>(body_bytes);
    }
    return {};
}

} // namespace render
