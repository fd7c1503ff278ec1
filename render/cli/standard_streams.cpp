// Closed standard streams replaced by /dev/null before anything else is
// opened.
#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace render {

namespace {

bool closed_at_start[3] = {false, false, false};

} // namespace

void reserve_standard_streams() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free descriptor: this one.
        const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
        closed_at_start[fd] = true;
    }
}

bool standard_stream_closed(int fd) { return fd >= 0 && fd < 3 && closed_at_start[fd]; }

} // namespace render
