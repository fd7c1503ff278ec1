// An output stream onto an open file descriptor, so that a long report is
// written to its file as it is made rather than gathered in memory first.
#ifndef Z3D_RENDER_FD_STREAM_H
#define Z3D_RENDER_FD_STREAM_H

#include <ostream>
#include <streambuf>
#include <vector>

namespace render {

class FdStream : public std::ostream {
public:
    // Does not own `fd`: whoever opened it closes it.
    explicit FdStream(int fd);
    ~FdStream() override;
    FdStream(const FdStream&) = delete;
    FdStream& operator=(const FdStream&) = delete;

    // The errno of the first write that failed, 0 while none has.
    int error() const { return buffer_.error; }

private:
    struct Buffer : std::streambuf {
        explicit Buffer(int fd);
        int_type overflow(int_type c) override;
        int sync() override;
        bool drain();

        int fd;
        int error = 0;
        std::vector<char> space;
    };
    Buffer buffer_;
};

} // namespace render

#endif // Z3D_RENDER_FD_STREAM_H
