// Where an output's bytes go. A name that stands for something other than
// a regular file (standard output, a device such as /dev/null, a FIFO, a
// link into /proc) is written in place: nothing is created beside it and
// nothing renamed over it. Any other name gets a new file that appears
// under that name only once complete: an unnamed temporary file in the
// same folder (O_TMPFILE), linked in by commit(), so that not even SIGKILL
// leaves a part behind; where the file system has no unnamed files, a
// hidden one beside the name that a second signal still removes.
#ifndef Z3D_RENDER_OUTPUT_FILE_H
#define Z3D_RENDER_OUTPUT_FILE_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace render {

// The path that names standard output.
inline const std::string STDOUT_PATH = "-";

// Whether `path` is written in place (see above): "-", an existing name
// that is not a regular file, or a name that leads through /proc.
bool written_in_place(const std::string& path);

// Whether `path` is standard output: "-", or a name for the same file or
// pipe (/dev/stdout, a link to /proc/self/fd/1, the tty it is), so that
// the report then goes elsewhere.
bool names_standard_output(const std::string& path);

// Whether two names lead to one file (or would, once made): an output must
// not take the name of another output or of an input.
bool same_file(const std::string& a, const std::string& b);

// Why `path` cannot take an output, or empty: checked before a render, so
// that a long render is not lost to a path that cannot be written.
std::string unwritable(const std::string& path);

class OutputFile {
public:
    // Said when an output waits for something outside the renderer, such
    // as a FIFO for its reader.
    using Notice = std::function<void(const std::string&)>;

    // `live`: written in place while the render goes. An output written in
    // place that is not live (one of several streams, or a container that
    // needs to seek) goes to an unnamed spool file first and to its place
    // at commit(), so that a reader of one FIFO is never held up by
    // another. Throws RenderError; RenderInterrupted when a stop signal
    // cuts short a wait for a FIFO's reader.
    OutputFile(std::string path, bool live, Notice notice = {});
    // Without commit(), what was written goes (a device or a pipe keeps
    // what it received).
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return path_; }
    // Whether it is a new file that takes its name at commit().
    bool replaces() const { return kind_ == Kind::replacing; }
    // Whether a reader takes its bytes while the render goes (written in
    // place, not spooled).
    bool live() const { return kind_ == Kind::live; }
    int fd() const { return fd_; }

    // All of it, or RenderError naming the path.
    void write(const void* data, size_t bytes);
    void write(const std::string& text) { write(text.data(), text.size()); }

    // The output takes its place: a new file its name, a spool its
    // destination. Throws RenderError, RenderInterrupted.
    void commit();

private:
    enum class Kind { live, spooled, replacing };

    void link_into_place();
    static void copy(int from, int to, const std::string& path);

    std::string path_;   // as given
    std::string target_; // what a new file replaces (through a symbolic link)
    Kind kind_ = Kind::replacing;
    int fd_ = -1;
    bool owns_fd_ = true;         // not standard output's
    std::string named_temporary_; // a hidden file beside, where no unnamed one could be made
    bool committed_ = false;
    Notice notice_;
};

// Gives every output its place, each complete: first those written in place
// (a FIFO may still wait for its reader, and a stop signal may end that),
// then, with the stop signals held, the new files their names, so that a
// signal never leaves some of them named and the others not.
void commit_outputs(const std::vector<OutputFile*>& files);

} // namespace render

#endif // Z3D_RENDER_OUTPUT_FILE_H
