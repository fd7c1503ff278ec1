// An output stream onto an OutputFile, so that a long report is written to
// its file as it is made rather than gathered in memory first.
#ifndef Z3D_RENDER_OUTPUT_STREAM_H
#define Z3D_RENDER_OUTPUT_STREAM_H

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "output_file.h"

namespace render {

class OutputStream : public std::ostream {
public:
    explicit OutputStream(OutputFile& file);
    ~OutputStream() override;
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // Why the first write failed ("cannot write PATH: ..."), empty while
    // none has; the stream is bad from then on.
    const std::string& error() const { return buffer_.error; }
    // Whether that failure was a stop signal's.
    bool interrupted() const { return buffer_.stop_signal != 0; }
    int stop_signal() const { return buffer_.stop_signal; }

private:
    struct Buffer : std::streambuf {
        explicit Buffer(OutputFile& file);
        int_type overflow(int_type c) override;
        int sync() override;
        bool drain();

        OutputFile& file;
        std::string error;
        int stop_signal = 0;
        std::vector<char> space;
    };
    Buffer buffer_;
};

} // namespace render

#endif // Z3D_RENDER_OUTPUT_STREAM_H
