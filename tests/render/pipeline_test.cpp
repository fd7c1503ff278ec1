// The renderer's outputs as a user meets them from a shell: files that
// appear only complete, pipes in and out, Ctrl-C and SIGTERM during live
// playback, and WAV headers (plain and RF64) read back through libsndfile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "audio_writer.h"
#include "child_process.h"
#include "scratch_folder.h"

namespace fs = std::filesystem;

namespace {

class Pipeline : public ScratchFolder {
protected:
    Pipeline() : ScratchFolder("pipeline") {}
};

// A template that is not JSON until tone_scene has replaced the bare word DURATION.
const std::string TONE = R"({"duration": DURATION, "rate": 22050,
  "sources": [{"sound": {"type": "tone", "frequency": 440, "duration": 1.0}, "loop_count": 0,
               "position": [5, 0, 20]}]})";

std::string tone_scene(double seconds) {
    // The search is case-sensitive, so it passes over the "duration" keys and finds the
    // placeholder, 8 characters long. For 1.0 the text becomes 1.000000.
    std::string s = TONE;
    s.replace(s.find("DURATION"), 8, std::to_string(seconds));
    return s;
}

TEST_F(Pipeline, PlaybackStopsAtCtrlCOrSigtermAndWritesNoFile) {
    if (!Z3D_LIVE_PLAYBACK_BUILT) GTEST_SKIP() << "this build has no live playback (Z3D_LIVE_PLAYBACK=OFF)";
    const fs::path scene = write("scene.json", tone_scene(60.0));
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        bool sent = false;
        ChildOptions o;
        o.args = {scene.string(), "--play", "-o", (dir / "out.wav").string(), "--decode", (dir / "out4.wav").string(),
                  "--plot", (dir / "out.svg").string(), "--provider", Z3D_MODULE_PATH};
        o.env = {"SDL_AUDIODRIVER=dummy"};
        o.on_err = [&](pid_t pid, const std::string& err) {
            if (!sent && err.find("playing") != std::string::npos) {
                // A moment into the minute of playback.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                ::kill(pid, sig);
                sent = true;
            }
        };
        const Finished f = run_renderer(o);
        ASSERT_TRUE(sent) << f.err;
        // It ends by that signal, as a shell expects, after cleaning up.
        ASSERT_TRUE(WIFSIGNALED(f.status)) << f.status << " " << f.err;
        EXPECT_EQ(WTERMSIG(f.status), sig);
        EXPECT_NE(f.err.find(sig == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM"), std::string::npos)
            << f.err;
        EXPECT_EQ(files(), std::set<std::string>{"scene.json"});
    }
}

TEST_F(Pipeline, FailedWriteLeavesNoFileUnderAnyName) {
    // An older file under the output's name shows whether a failed run replaces it.
    write("out.wav", "the render before");
    ChildOptions o;
    o.args = {"--seconds", "5", "-o", (dir / "out.wav").string(), "--decode", (dir / "out4.wav").string(),
              "--provider", Z3D_MODULE_PATH};
    // The limit holds for each file on its own. The decode takes 8 bytes a frame against the
    // stereo's 4, so it reaches 262144 bytes in half as many frames.
    o.file_size_limit = 256 * 1024; // the stereo fits, the decode does not: a full disk, as it were
    const Finished f = run_renderer(o);
    // Passing the file-size limit raises SIGXFSZ, whose default action kills the process. A normal
    // exit shows that the failed write was handled as an error instead.
    ASSERT_TRUE(WIFEXITED(f.status)) << f.status;
    EXPECT_EQ(WEXITSTATUS(f.status), 1);
    EXPECT_NE(f.err.find("cannot write " + (dir / "out4.wav").string()), std::string::npos) << f.err;
    // The outputs stand or fall together: the decode's failure also keeps the new stereo from
    // taking its place.
    EXPECT_EQ(files(), std::set<std::string>{"out.wav"});
    std::ifstream in(dir / "out.wav");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the render before");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true; // their shadow memory needs the address space
#else
constexpr bool SANITIZED = false;
#endif

// Whether a child under a 256 MB address-space limit is refused 512 MB:
// an emulator (qemu-user) ignores a program's own limit.
bool address_space_limit_holds() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit limit{rlim_t{256} << 20, rlim_t{256} << 20};
        ::setrlimit(RLIMIT_AS, &limit);
        void* volatile big = std::malloc(size_t{512} << 20); // volatile: the allocation is not optimised away
        ::_exit(big == nullptr ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Pipeline, SoundsThatDoNotFitInMemoryAreNamed) {
    if (SANITIZED) GTEST_SKIP() << "a sanitizer's shadow memory does not run under an address-space limit";
    if (!address_space_limit_holds()) GTEST_SKIP() << "this machine does not hold a process to its address-space limit (an emulator?)";
    // 64 noises of 600 s at 96 kHz: about 7.4 GB, within every documented
    // limit; under a 256 MB cap the message names the sounds, not the render.
    std::string scene = R"({"duration": 10, "sources": [)";
    for (int i = 0; i < 64; ++i) {
        scene += (i ? ", " : "") + std::string(R"({"sound": {"type": "noise", "seed": )") + std::to_string(i) +
                 R"(, "duration": 600, "rate": 96000}})";
    }
    ChildOptions o;
    o.args = {write("noise.json", scene + "]}").string(), "-o", (dir / "out.wav").string(), "--provider",
              Z3D_MODULE_PATH};
    o.address_space_limit = rlim_t{256} << 20;
    const Finished f = run_renderer(o);
    ASSERT_TRUE(WIFEXITED(f.status)) << f.status;
    EXPECT_EQ(WEXITSTATUS(f.status), 1);
    EXPECT_NE(f.err.find("not enough memory for this sound: 115 MB (600 s at 96000 Hz, 16-bit; the scene's "
                         "synthesized sounds need 7.37 GB together)"),
              std::string::npos)
        << f.err;
    EXPECT_EQ(files(), std::set<std::string>{"noise.json"});
}

// libsndfile reading a WAV held in memory.
struct MemoryFile {
    // Only a reference: the string has to outlive the MemoryFile and the SNDFILE opened on it.
    const std::string& bytes;
    sf_count_t at = 0;
    static sf_count_t size(void* p) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(p)->bytes.size()); }
    static sf_count_t seek(sf_count_t offset, int whence, void* p) {
        MemoryFile& m = *static_cast<MemoryFile*>(p);
        // The last branch stands for SEEK_END: an offset of -4 in 100 bytes gives 96. The result
        // is not clamped, so read has to cope with a position past the end.
        m.at = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m.at : size(p)) + offset;
        return m.at;
    }
    static sf_count_t read(void* to, sf_count_t count, void* p) {
        MemoryFile& m = *static_cast<MemoryFile*>(p);
        // With 10 bytes left, a request for 4096 gets 10; at or past the end it gets 0.
        const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size(p) - m.at));
        std::memcpy(to, m.bytes.data() + m.at, static_cast<size_t>(n));
        m.at += n;
        return n;
    }
    // Fills the table's write entry. The files are opened with SFM_READ, so nothing is lost by
    // taking no bytes.
    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* p) { return static_cast<MemoryFile*>(p)->at; }
};

// The caller passes a zeroed info, as libsndfile asks of a file opened for reading; on return it
// holds the file's format and size.
std::vector<short> read_wav(const std::string& bytes, SF_INFO& info) {
    MemoryFile m{bytes};
    SF_VIRTUAL_IO io{MemoryFile::size, MemoryFile::seek, MemoryFile::read, MemoryFile::write, MemoryFile::tell};
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &m);
    if (!f) {
        // With no handle to ask, a null pointer gets the reason for the last failed open.
        ADD_FAILURE() << sf_strerror(nullptr);
        return {};
    }
    std::vector<short> samples(static_cast<size_t>(info.frames * info.channels));
    // sf_readf_short counts frames, not samples, while the buffer above holds frames times
    // channels.
    EXPECT_EQ(sf_readf_short(f, samples.data(), info.frames), info.frames);
    sf_close(f);
    return samples;
}

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Pipeline, SceneFromStandardInputAndWavToStandardOutput) {
    const std::string scene = tone_scene(1.0);
    ChildOptions o;
    o.args = {"-", "-o", "-", "--provider", Z3D_MODULE_PATH};
    o.input = scene;
    const Finished piped = run_renderer(o);
    ASSERT_TRUE(WIFEXITED(piped.status) && WEXITSTATUS(piped.status) == 0) << piped.err;
    // The report went to standard error, and standard output is the WAV alone.
    EXPECT_NE(piped.err.find("scene    standard input"), std::string::npos) << piped.err;

    ChildOptions to_file;
    to_file.args = {write("scene.json", scene).string(), "-o", (dir / "file.wav").string(), "--provider", Z3D_MODULE_PATH};
    const Finished filed = run_renderer(to_file);
    ASSERT_TRUE(WIFEXITED(filed.status) && WEXITSTATUS(filed.status) == 0) << filed.err;

    SF_INFO pipe_info{}, file_info{};
    const std::vector<short> from_pipe = read_wav(piped.out, pipe_info);
    const std::vector<short> from_file = read_wav(bytes_of(dir / "file.wav"), file_info);
    EXPECT_EQ(pipe_info.frames, 22050);
    EXPECT_EQ(pipe_info.channels, 2);
    EXPECT_EQ(pipe_info.samplerate, 22050);
    // A plain header of 44 bytes and 22050 frames of 4 bytes: 88244. A stray line of the report on
    // standard output would change this.
    EXPECT_EQ(piped.out.size(), 44u + 22050u * 4u); // nothing after the samples
    EXPECT_EQ(from_pipe, from_file);
}

TEST_F(Pipeline, SceneLargerThanTheLimitIsRefusedUnread) {
    const fs::path big = dir / "big.json";
    std::ofstream(big).close();
    fs::resize_file(big, 17u << 20); // sparse: nothing is written, nothing could be parsed
    ChildOptions o;
    o.args = {big.string(), "-o", (dir / "out.wav").string(), "--provider", Z3D_MODULE_PATH};
    const Finished f = run_renderer(o);
    ASSERT_TRUE(WIFEXITED(f.status)) << f.status;
    EXPECT_EQ(WEXITSTATUS(f.status), 1);
    // The file is all zero bytes, so a parser would have complained of its syntax. A message about
    // its size shows that the size is looked at first.
    EXPECT_NE(f.err.find("big.json: 17 MiB is more than a scene may be (16 MiB)"), std::string::npos) << f.err;
}

// Whether a program started with standard input closed finds it closed.
// Under qemu-user through binfmt_misc it does not: the emulator is handed the
// program's file on the lowest free descriptor, 0.
bool closed_standard_input_reaches_a_program() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(STDIN_FILENO);
        char* const argv[] = {const_cast<char*>(Z3D_DESCRIPTOR_PROBE), nullptr};
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A scene that cannot be read is named a read error with the system's
// reason, not taken for an empty text.
TEST_F(Pipeline, UnreadableStandardInputIsAReadError) {
    struct Case {
        const char* what;
        bool close_stdin;
        std::string stdin_path;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"closed", true, "", "z3d-render: standard input: read error: Bad file descriptor\n"},
        {"a folder", false, dir.string(), "z3d-render: standard input: read error: Is a directory\n"},
    };
    const bool closed_stays_closed = closed_standard_input_reaches_a_program();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.close_stdin && !closed_stays_closed) continue;
        ChildOptions o;
        o.args = {"-", "-o", (dir / "out.wav").string(), "--provider", Z3D_MODULE_PATH};
        o.close_stdin = c.close_stdin;
        o.stdin_path = c.stdin_path;
        const Finished f = run_renderer(o);
        ASSERT_TRUE(WIFEXITED(f.status)) << f.status;
        EXPECT_EQ(WEXITSTATUS(f.status), 1);
        EXPECT_EQ(f.err, c.says);
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
    }
    if (!closed_stays_closed) {
        GTEST_SKIP() << "the closed case is left out: a program started here with standard input closed finds "
                        "descriptor 0 open (an emulator's binfmt hand-off?)";
    }
}

// Written by WavWriter and read back by libsndfile: to a file (libsndfile
// writes it) or to standard output (the header is written first), as plain
// WAV or, beyond the limit, as RF64.
TEST_F(Pipeline, WavWriterHeadersReadBackThroughLibsndfile) {
    struct Case {
        int channels;
        bool to_stdout;
        uint64_t limit; // bytes of samples a plain WAV may hold here
    };
    constexpr uint64_t FRAMES = 1000;
    for (const Case& c : {Case{2, false, UINT64_MAX}, Case{4, false, UINT64_MAX}, Case{2, false, 1000},
                          Case{4, false, 1000}, Case{2, true, UINT64_MAX}, Case{4, true, UINT64_MAX},
                          Case{2, true, 1000}, Case{4, true, 1000}}) {
        SCOPED_TRACE(std::to_string(c.channels) + (c.to_stdout ? " to standard output" : " to a file") +
                     (c.limit < UINT64_MAX ? ", RF64" : ""));
        std::vector<int16_t> samples(FRAMES * static_cast<size_t>(c.channels));
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 37 - 20000);
        const fs::path path = dir / "w.wav";
        int saved = -1;
        if (c.to_stdout) {
            std::fflush(stdout);
            saved = ::dup(STDOUT_FILENO);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, STDOUT_FILENO);
            ::close(fd);
        }
        bool rf64 = false;
        {
            render::AudioWriter w(c.to_stdout ? "-" : path.string(), {}, c.channels, 8000, FRAMES, true, {}, c.limit);
            rf64 = w.rf64();
            w.write(samples.data(), 600);
            w.write(samples.data() + 600 * static_cast<size_t>(c.channels), FRAMES - 600);
            w.commit();
        }
        if (c.to_stdout) {
            ::dup2(saved, STDOUT_FILENO);
            ::close(saved);
        }
        EXPECT_EQ(rf64, c.limit < UINT64_MAX);
        SF_INFO info{};
        const std::string bytes = bytes_of(path);
        EXPECT_EQ(bytes.compare(0, 4, rf64 ? "RF64" : "RIFF"), 0);
        EXPECT_EQ(read_wav(bytes, info), std::vector<short>(samples.begin(), samples.end()));
        EXPECT_EQ(info.frames, static_cast<sf_count_t>(FRAMES));
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, rf64 ? SF_FORMAT_RF64 : c.channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV);
        if (c.channels == 4) {
            MemoryFile m{bytes};
            SF_VIRTUAL_IO io{MemoryFile::size, MemoryFile::seek, MemoryFile::read, MemoryFile::write, MemoryFile::tell};
            SF_INFO again{};
            SNDFILE* f = sf_open_virtual(&io, SFM_READ, &again, &m);
            ASSERT_NE(f, nullptr);
            int map[4] = {};
            EXPECT_EQ(sf_command(f, SFC_GET_CHANNEL_MAP_INFO, map, sizeof(map)), SF_TRUE);
            sf_close(f);
            EXPECT_EQ(map[2], SF_CHANNEL_MAP_CENTER);
            EXPECT_EQ(map[3], SF_CHANNEL_MAP_REAR_CENTER);
        }
        fs::remove(path);
    }
    EXPECT_TRUE(files().empty()); // no temporary left beside
}

} // namespace
