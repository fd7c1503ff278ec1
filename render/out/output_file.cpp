// Output files that appear whole or not at all, and names that are written in
// place.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "interrupts.h"
#include "render_error.h"

namespace render {

namespace {

namespace fs = std::filesystem;

// Takes an output's bytes through one descriptor chosen at construction. Names written in place
// are opened at once when live, otherwise a spool collects the bytes and commit() copies them out;
// other names get a temporary file in the target's folder, which commit() links or renames into
// place. Without a commit the destructor drops that temporary, and the old file stays as it was.
// Opens, reads and writes that a signal interrupts look at the stop flag, then either retry or
// throw RenderInterrupted.
std::string errno_text(int e) { return std::strerror(e); }

bool through_proc(const std::string& path) {
    for (const char* prefix : {"/proc/", "/dev/fd/", "/dev/stdout", "/dev/stderr"}) {
        if (path.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

void check_stop() {
    if (const int sig = stop_flag().load(); sig != 0) throw RenderInterrupted(sig);
}

// A name no file has yet, most likely: the hidden name beside `target`.
std::string hidden_name(const fs::path& target) {
    static unsigned counter = 0;
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    // The counter changes the mix even when two calls fall on the same clock tick, so a retry gets
    // another name.
    const unsigned long long mix = static_cast<unsigned long long>(ticks) ^
                                   (static_cast<unsigned long long>(::getpid()) << 32) ^ (++counter * 0x9E3779B97F4A7C15ull);
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    unsigned long long v = mix;
    // Six base-36 digits, lowest first: a mix of 37 would give "bbaaaa", and out/a.wav the name
    // out/.a.wav.bbaaaa.
    for (int i = 0; i < 6; ++i, v /= 36) suffix += digits[v % 36];
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // Appended piece by piece: GCC 12 takes "." + name for an overlapping copy (-Wrestrict).
    std::string name = ".";
    name += target.filename().string();
    name += '.';
    name += suffix;
    return (folder / name).string();
}

// Opens a name written in place: standard output, a device, a FIFO (after
// its reader, who may come later: said through `notice`).
int open_in_place(const std::string& path, const OutputFile::Notice& notice) {
    if (path == STDOUT_PATH) return STDOUT_FILENO;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        // Without a reader a non-blocking open fails at once with ENXIO, which is how the notice
        // can be given before the wait. Once open, the flag is cleared so that writes wait for a
        // slow reader instead of failing with EAGAIN.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO) throw RenderError("cannot write " + path + ": " + errno_text(errno));
        if (notice) notice(path + ": waiting for a reader of this FIFO (Ctrl-C gives up)");
    }
    for (;;) {
        // For a FIFO without a reader this open blocks until one comes. There is no O_CREAT, so a
        // name that has vanished is an error rather than a new regular file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR) {
            check_stop();
            continue;
        }
        if (errno == ENXIO) throw RenderError("cannot write " + path + ": it is a socket or a device without a driver");
        throw RenderError("cannot write " + path + ": " + errno_text(errno));
    }
}

void write_fd(int fd, const void* data, size_t bytes, const std::string& path) {
    const char* p = static_cast<const char*>(data);
    // A pipe or device may take only part of the bytes, so the loop goes on from where the last
    // write stopped.
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        if (n < 0 && errno == EINTR) {
            check_stop();
            continue;
        }
        if (n <= 0) {
            const std::string what = path == STDOUT_PATH ? std::string("standard output") : path;
            // A write that returns 0 sets no errno, so EIO stands in for it.
            throw RenderError("cannot write " + what + ": " + errno_text(n < 0 ? errno : EIO));
        }
        p += n;
        bytes -= static_cast<size_t>(n);
    }
}

// An unnamed file for an output that reaches its place only when complete.
int make_spool() {
    const char* env = std::getenv("TMPDIR");
    const std::string dir = env && *env ? env : "/tmp";
    // Not every file system supports O_TMPFILE; the fallback makes a named file and unlinks it at
    // once, the open descriptor keeping its contents.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string pattern = dir + "/.z3d-render-spool.XXXXXX";
    const StopSignalsHeld held;
    const int named = ::mkstemp(pattern.data());
    if (named < 0) throw RenderError("cannot make a temporary file in " + dir + ": " + errno_text(errno));
    ::unlink(pattern.c_str());
    return named;
}

} // namespace

bool written_in_place(const std::string& path) {
    if (path == STDOUT_PATH || through_proc(path)) return true;
    struct stat st{};
    // Looks at the link itself before stat() follows it: /dev/stdout redirected to a file would
    // otherwise look like a regular file and be replaced instead of written through. Only one
    // level of link is read here.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path to = fs::read_symlink(path, ec);
        if (!ec && through_proc(to.string())) return true;
    }
    // A name that does not exist yet gives false and so becomes a replacing output. So does a
    // folder, which unwritable() reports.
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool names_standard_output(const std::string& path) {
    if (path == STDOUT_PATH) return true;
    if (!written_in_place(path)) return false;
    struct stat named{}, out{};
    // Device and inode identify the same open object under another name, such as /dev/stdout.
    return ::stat(path.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 && named.st_dev == out.st_dev &&
           named.st_ino == out.st_ino && named.st_rdev == out.st_rdev;
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    // Two existing names are compared as files, so hard links and symbolic links to one file
    // match. If either is missing, only the resolved paths can be compared.
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// Returns the reason as the end of a sentence about `path`, or an empty text when no obstacle is
// found. It opens nothing, so a later open can still fail.
std::string unwritable(const std::string& path) {
    std::error_code ec;
    const fs::path p(path);
    if (written_in_place(path)) {
        if (path == STDOUT_PATH) return {};
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "is a socket, which cannot be opened";
        return ::access(path.c_str(), W_OK) == 0 ? std::string() : "cannot be written (" + errno_text(errno) + ")";
    }
    if (fs::is_directory(p, ec)) return "is a folder";
    if (fs::exists(p, ec) && ::access(path.c_str(), W_OK) != 0) return "cannot be written";
    const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
    if (!fs::is_directory(parent, ec)) return "its folder " + parent.string() + " does not exist";
    // The folder itself must be writable, since the temporary file is created there and takes its
    // final name there.
    return ::access(parent.c_str(), W_OK) == 0 ? std::string() : "its folder " + parent.string() + " cannot be written";
}

OutputFile::OutputFile(std::string path, bool live, Notice notice)
    : path_(std::move(path)), target_(path_), notice_(std::move(notice)) {
    if (written_in_place(path_)) {
        if (live) {
            kind_ = Kind::live;
            fd_ = open_in_place(path_, notice_);
            // Standard output belongs to the process, so neither commit() nor the destructor
            // closes it.
            owns_fd_ = fd_ != STDOUT_FILENO;
        } else {
            kind_ = Kind::spooled;
            // The name itself is not opened until commit(), so a render that fails leaves it
            // untouched.
            fd_ = make_spool();
        }
        return;
    }
    kind_ = Kind::replacing;
    std::error_code ec;
    // Written through a link, as a program writing in place would.
    if (fs::is_symlink(target_, ec)) {
        const fs::path resolved = fs::weakly_canonical(target_, ec);
        // The rename then replaces the file the link points to and the link survives. Messages
        // keep using path_, the name as given.
        if (!ec) target_ = resolved.string();
    }
    const fs::path target(target_);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // An unnamed file needs /proc to be linked under a name later.
    if (::access("/proc/self/fd", X_OK) == 0) {
        // Made in the target's own folder because neither a link nor a rename can cross file
        // systems.
        fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    if (fd_ < 0) {
        std::string hidden = ".";
        hidden += target.filename().string();
        hidden += ".XXXXXX";
        std::string pattern = (folder / hidden).string();
        // Held until the name is tracked, so that a stop cannot fall between creating the file and
        // recording it for removal.
        const StopSignalsHeld held;
        fd_ = ::mkstemp(pattern.data());
        if (fd_ < 0) {
            throw RenderError("cannot write " + path_ + ": cannot create a file in " + folder.string() + " (" +
                              errno_text(errno) + ")");
        }
        named_temporary_ = pattern;
        track_temporary(named_temporary_);
    }
    // The new file gets the mode a new file would, or the one of the file
    // it replaces.
    struct stat st{};
    mode_t mode = 0;
    if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
    } else {
        // The mask can only be read by setting it, so it is put back at once. With a mask of 022 a
        // new file gets 0644; without this it would keep the temporary's 0600.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0 && owns_fd_) ::close(fd_);
    // An unnamed temporary vanishes with its last descriptor; only a named one has to be removed
    // here.
    if (!committed_ && !named_temporary_.empty()) {
        ::unlink(named_temporary_.c_str());
        untrack_temporary(named_temporary_);
    }
}

void OutputFile::write(const void* data, size_t bytes) { write_fd(fd_, data, bytes, path_); }

void OutputFile::copy(int from, int to, const std::string& path) {
    // Writing left the offset at the end of the spool, so reading must start again from 0.
    if (::lseek(from, 0, SEEK_SET) != 0) throw RenderError("cannot write " + path + ": " + errno_text(errno));
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            check_stop();
            continue;
        }
        if (n < 0) throw RenderError("cannot write " + path + ": its temporary file cannot be read (" + errno_text(errno) + ")");
        if (n == 0) return;
        write_fd(to, buffer.data(), static_cast<size_t>(n), path);
    }
}

void OutputFile::link_into_place() {
    // The data goes to disk before the name does, so that a crash does not leave the name on an
    // incomplete file. EINVAL means the file does not support syncing and is let pass.
    if (::fsync(fd_) != 0 && errno != EINVAL) throw RenderError("cannot finish " + path_ + ": " + errno_text(errno));
    if (!named_temporary_.empty()) {
        if (::rename(named_temporary_.c_str(), target_.c_str()) != 0) {
            throw RenderError("cannot write " + path_ + ": the finished file cannot take its name (" +
                              errno_text(errno) + ")");
        }
        untrack_temporary(named_temporary_);
        // The temporary's name no longer exists after the rename; clearing it keeps the destructor
        // from unlinking it.
        named_temporary_.clear();
        return;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    // Following the /proc link gives the unnamed file a name. linkat() never overwrites, so an
    // existing target gives EEXIST and takes the longer way below.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    if (errno != EEXIST) {
        throw RenderError("cannot write " + path_ + ": the finished file cannot take its name (" + errno_text(errno) + ")");
    }
    // A file stands under the name: the new one is linked beside it and
    // renamed over it, so that a reader sees the old file or the new one.
    for (int attempt = 0;; ++attempt) {
        const std::string hidden = hidden_name(target_);
        // Tracked before it exists, so that no moment is left in which the link stands unrecorded.
        track_temporary(hidden);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            if (::rename(hidden.c_str(), target_.c_str()) != 0) {
                // Saved first, because the unlink may change errno.
                const int e = errno;
                ::unlink(hidden.c_str());
                untrack_temporary(hidden);
                throw RenderError("cannot write " + path_ + ": the finished file cannot take its name (" +
                                  errno_text(e) + ")");
            }
            untrack_temporary(hidden);
            return;
        }
        const int e = errno;
        untrack_temporary(hidden);
        // Only a clash of hidden names is worth another try; any other error ends the loop at
        // once.
        if (e != EEXIST || attempt > 100) {
            throw RenderError("cannot write " + path_ + ": the finished file cannot take its name (" + errno_text(e) + ")");
        }
    }
}

void commit_outputs(const std::vector<OutputFile*>& files) {
    // In-place outputs go first: they may wait for a reader or fail, and an exception here leaves
    // every replacing file still without its final name. Null entries are skipped.
    for (OutputFile* f : files) {
        if (f && !f->replaces()) f->commit();
    }
    // Held over the whole second pass, so that a stop does not split the set of replaced files. An
    // error still can: files already renamed stay.
    const StopSignalsHeld held;
    for (OutputFile* f : files) {
        if (f && f->replaces()) f->commit();
    }
}

void OutputFile::commit() {
    if (committed_) return;
    switch (kind_) {
    case Kind::live:
        if (owns_fd_) {
            const int fd = fd_;
            // Cleared before the close, so that the destructor does not close the same number
            // again if this throws.
            fd_ = -1;
            if (::close(fd) != 0 && errno != EINTR) throw RenderError("cannot finish " + path_ + ": " + errno_text(errno));
        }
        break;
    case Kind::spooled: {
        // A FIFO without a reader makes the commit wait here, after the audio is complete.
        const int to = open_in_place(path_, notice_);
        try {
            copy(fd_, to, path_);
        } catch (...) {
            if (to != STDOUT_FILENO) ::close(to);
            throw;
        }
        if (to != STDOUT_FILENO && ::close(to) != 0 && errno != EINTR) {
            throw RenderError("cannot finish " + path_ + ": " + errno_text(errno));
        }
        break;
    }
    case Kind::replacing: link_into_place(); break;
    }
    // Reached only on success; after an exception the destructor still removes a named temporary.
    committed_ = true;
}

} // namespace render
