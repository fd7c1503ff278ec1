// The renderer's outputs as a careful user meets them: devices and FIFOs
// written in place and left as they were, signals at any moment leaving no
// file behind, every container and sample format read back by libsndfile
// and by ffprobe, and standard output taken by one output at most.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "child_process.h"
#include "scratch_folder.h"

namespace fs = std::filesystem;

namespace {

class Outputs : public ScratchFolder {
protected:
    Outputs() : ScratchFolder("outputs") {}

    static Finished render(std::vector<std::string> args) {
        ChildOptions o;
        args.insert(args.end(), {"--provider", Z3D_MODULE_PATH});
        o.args = std::move(args);
        return run_renderer(o);
    }
};

bool exited(const Finished& f, int code) { return WIFEXITED(f.status) && WEXITSTATUS(f.status) == code; }

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads a FIFO to its end on a thread of its own.
class FifoReader {
public:
    explicit FifoReader(std::string path)
        : thread_([this, path] {
              std::ifstream in(path, std::ios::binary);
              got_.assign(std::istreambuf_iterator<char>(in), {});
          }) {}
    std::string take() {
        thread_.join();
        return got_;
    }

private:
    std::string got_;
    std::thread thread_;
};

TEST_F(Outputs, DeviceStaysADeviceAndIsWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "mknod needs root: the private device case is skipped";
    // A private twin of /dev/null (character device 1, 3).
    const std::string device = at("null");
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << std::strerror(errno);
    for (const std::vector<std::string>& outputs :
         {std::vector<std::string>{"-o", device}, std::vector<std::string>{"--decode", device, "-o", at("s.wav")},
          std::vector<std::string>{"--plot", device, "-o", at("s.wav")}}) {
        SCOPED_TRACE(outputs[0]);
        std::vector<std::string> args = {"--seconds", "0.3"};
        args.insert(args.end(), outputs.begin(), outputs.end());
        const Finished f = render(args);
        ASSERT_TRUE(exited(f, 0)) << f.err;
        struct stat st{};
        ASSERT_EQ(::stat(device.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
        fs::remove(at("s.wav"));
        EXPECT_EQ(files(), std::set<std::string>{"null"}); // nothing was made beside it
    }
}

TEST_F(Outputs, FifoReadersReceiveTheBytesOfARegularRender) {
    // Long enough that a file's bytes go in more than one of its large
    // writes (1.2 MB of stereo, 2.5 MB of decode).
    const std::vector<std::string> common = {"--seconds", "7", "--decode-mode", "passive"};
    auto regular = common;
    regular.insert(regular.end(), {"-o", at("s.wav"), "--decode", at("d.wav"), "--plot", at("p.svg")});
    ASSERT_TRUE(exited(render(regular), 0));

    const char* names[] = {"s-fifo.wav", "d-fifo.wav", "p-fifo.svg"};
    for (const char* name : names) ASSERT_EQ(::mkfifo(at(name).c_str(), 0600), 0);
    // One reader for all three, one FIFO after the other, as `cat a b c`
    // would: the renderer must not wait on the second while the first is read.
    std::string stereo, decode, plot;
    std::thread reader([&] {
        for (auto [name, into] : {std::pair{names[0], &stereo}, std::pair{names[1], &decode}, std::pair{names[2], &plot}}) {
            std::ifstream in(at(name), std::ios::binary);
            into->assign(std::istreambuf_iterator<char>(in), {});
        }
    });
    auto fifos = common;
    fifos.insert(fifos.end(), {"-o", at(names[0]), "--decode", at(names[1]), "--plot", at(names[2])});
    const Finished f = render(fifos);
    // Should the render have failed, a reader still waiting gets an end.
    for (int round = 0; round < 3; ++round) {
        for (const char* name : names) ::close(::open(at(name).c_str(), O_RDWR | O_NONBLOCK));
    }
    reader.join();
    ASSERT_TRUE(exited(f, 0)) << f.err;
    EXPECT_EQ(stereo, bytes_of(at("s.wav")));
    EXPECT_EQ(decode, bytes_of(at("d.wav")));
    EXPECT_EQ(plot.size(), bytes_of(at("p.svg")).size());
    for (const char* name : names) {
        struct stat st{};
        ASSERT_EQ(::stat(at(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
    }
}

// 20 renders, each hit by 2 to 5 signals at random moments from its start
// (loading, rendering, writing, renaming, cleaning up): nothing is left in
// the folder, whichever signal came when, SIGKILL included.
TEST_F(Outputs, SignalsAtAnyMomentLeaveNoFileBehind) {
    std::mt19937 random(20270102);
    const int kinds[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int run = 0; run < 20; ++run) {
        std::vector<std::pair<int, int>> shots; // (ms after the last, signal)
        const int count = 2 + static_cast<int>(random() % 4);
        for (int i = 0; i < count; ++i) {
            const int sig = run % 5 == 4 && i == count - 1 ? SIGKILL : kinds[random() % 4];
            shots.emplace_back(static_cast<int>(random() % (i == 0 ? 400 : 30)), sig);
        }
        ChildOptions o;
        o.args = {"--seconds", "120", "-o", at("a.wav"), "--decode", at("b.flac"), "--plot", at("c.svg"),
                  "--provider", Z3D_MODULE_PATH};
        std::thread shooter;
        o.on_start = [&](pid_t pid) {
            shooter = std::thread([pid, shots] {
                for (const auto& [ms, sig] : shots) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    ::kill(pid, sig);
                }
            });
        };
        const Finished f = run_renderer(o);
        shooter.join();
        SCOPED_TRACE("run " + std::to_string(run) + ": " + f.err);
        const std::set<std::string> left = files();
        // All three, when the signals came after the files took their
        // names; else none, and nothing else.
        EXPECT_TRUE(exited(f, 0) || WIFSIGNALED(f.status)) << f.status;
        if (exited(f, 0) || !left.empty()) {
            EXPECT_EQ(left, (std::set<std::string>{"a.wav", "b.flac", "c.svg"}));
        }
        for (const std::string& name : left) fs::remove(dir / name);
    }
}

struct Read {
    SF_INFO info{};
    std::vector<float> samples;
};

Read read_back(const std::string& path) {
    Read r;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &r.info);
    if (!f) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return r;
    }
    r.samples.resize(static_cast<size_t>(r.info.frames * r.info.channels));
    EXPECT_EQ(sf_readf_float(f, r.samples.data(), r.info.frames), r.info.frames);
    sf_close(f);
    return r;
}

// What ffprobe says of the first stream: "codec,sample_fmt,channels", or
// empty when ffprobe is missing.
std::string ffprobe(const std::string& path) {
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) return {};
    const std::string command = "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_fmt,channels "
                                "-show_entries format=format_name -of csv=p=0 '" + path + "'";
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    while (p && std::fgets(buffer, sizeof(buffer), p)) out += buffer;
    if (p) ::pclose(p);
    return out;
}

double rms_difference(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0.0;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return n ? std::sqrt(sum / n) : 1.0;
}

TEST_F(Outputs, EveryContainerAndSampleFormatReadsBack) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int sf_type, sf_subtype;
        const char* codec;       // as ffprobe names it
        double tolerance;        // RMS difference from the 16-bit WAV, full scale 1
    };
    const Case cases[] = {
        {"x.flac", {}, SF_FORMAT_FLAC, SF_FORMAT_PCM_16, "flac", 1e-9},
        {"x.flac", {"--sample-format", "s24"}, SF_FORMAT_FLAC, SF_FORMAT_PCM_24, "flac", 5e-5},
        {"x.ogg", {}, SF_FORMAT_OGG, SF_FORMAT_VORBIS, "vorbis", 0.02},
        {"x.opus", {}, SF_FORMAT_OGG, SF_FORMAT_OPUS, "opus", 0.05},
        {"x.aiff", {}, SF_FORMAT_AIFF, SF_FORMAT_PCM_16, "pcm_s16be", 1e-9},
        {"x.caf", {"--sample-format", "f32"}, SF_FORMAT_CAF, SF_FORMAT_FLOAT, "pcm_f32be", 5e-5},
        {"x.w64", {"--sample-format", "s24"}, SF_FORMAT_W64, SF_FORMAT_PCM_24, "pcm_s24le", 5e-5},
        {"x.wav", {"--sample-format", "s24"}, SF_FORMAT_WAV, SF_FORMAT_PCM_24, "pcm_s24le", 5e-5},
        {"x.wav", {"--sample-format", "f32"}, SF_FORMAT_WAV, SF_FORMAT_FLOAT, "pcm_f32le", 5e-5},
        {"x.rf64", {}, SF_FORMAT_RF64, SF_FORMAT_PCM_16, "pcm_s16le", 1e-9},
    };
    // Opus takes 48 kHz, so every case renders at it.
    const std::vector<std::string> common = {"--seconds", "1", "--rate", "48000"};
    auto reference_args = common;
    reference_args.insert(reference_args.end(), {"-o", at("ref.wav")});
    ASSERT_TRUE(exited(render(reference_args), 0));
    const Read reference = read_back(at("ref.wav"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.args.empty() ? "" : c.args[1]));
        auto args = common;
        args.insert(args.end(), {"-o", at(c.name)});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Finished f = render(args);
        ASSERT_TRUE(exited(f, 0)) << f.err;
        const Read r = read_back(at(c.name));
        EXPECT_EQ(r.info.format & SF_FORMAT_TYPEMASK, c.sf_type);
        EXPECT_EQ(r.info.format & SF_FORMAT_SUBMASK, c.sf_subtype);
        EXPECT_EQ(r.info.channels, 2);
        EXPECT_EQ(r.info.samplerate, 48000);
        if (c.sf_subtype != SF_FORMAT_OPUS) {
            EXPECT_EQ(r.info.frames, 48000); // Opus pads its last packet
        }
        // The same sound: exact for 16 bits, within a 16-bit step for the
        // finer formats (they skip the rounding), near for the lossy ones.
        EXPECT_LE(rms_difference(r.samples, reference.samples), c.tolerance);
        const std::string probed = ffprobe(at(c.name));
        if (!probed.empty()) {
            EXPECT_EQ(probed.rfind(std::string(c.codec) + ",", 0), 0u) << probed;
        }
        // The same scene gives the same bytes, Ogg's serial numbers included.
        const std::string first = bytes_of(at(c.name));
        ASSERT_TRUE(exited(render(args), 0));
        EXPECT_TRUE(first == bytes_of(at(c.name))) << "a second render differs";
        fs::remove(at(c.name));
    }
}

TEST_F(Outputs, FinerFormatsCarryTheFloatMixWithoutA16BitStep) {
    ASSERT_TRUE(exited(render({"--seconds", "1", "-o", at("s16.wav")}), 0));
    ASSERT_TRUE(exited(render({"--seconds", "1", "-o", at("f32.wav"), "--sample-format", "f32"}), 0));
    const Read s16 = read_back(at("s16.wav"));
    const Read f32 = read_back(at("f32.wav"));
    ASSERT_EQ(s16.samples.size(), f32.samples.size());
    // Rounded to 16 bits, the float file is the 16-bit one; unrounded, most
    // of its samples lie between the 16-bit steps.
    size_t between = 0, mismatched = 0;
    for (size_t i = 0; i < f32.samples.size(); ++i) {
        const double scaled = f32.samples[i] * 32768.0;
        if (std::fabs(scaled - std::nearbyint(scaled)) > 1e-3) ++between;
        if (std::fabs(std::nearbyint(scaled) - s16.samples[i] * 32768.0) > 1.0) ++mismatched;
    }
    EXPECT_EQ(mismatched, 0u);
    EXPECT_GT(between, f32.samples.size() / 2);
}

TEST_F(Outputs, ImpossibleFormatsAreRefusedBeforeRendering) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"-o", "@x.xyz"}, "the extension .xyz is not one the renderer knows"},
        {{"-o", "@x.flac", "--sample-format", "f32"}, "FLAC cannot hold --sample-format f32"},
        {{"-o", "@x.opus"}, "Opus holds only 8000, 12000, 16000, 24000 or 48000 Hz"},
        {{"-o", "@x.wav", "--format", "flac"}, "--format flac contradicts its extension"},
        {{"-o", "@x.wav", "--format", "mp3"}, "--format mp3 is not one the renderer writes"},
        {{"-o", "@x.wav", "--decode", "@d.aiff", "--seconds", "3600", "--rate", "192000", "--decode-layout", "5.1",
          "--sample-format", "f32"},
         "too long for AIFF"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(a[0] == '@' ? at(a.substr(1)) : a); // @: a file here
        SCOPED_TRACE(c.message);
        const Finished f = render(args);
        EXPECT_TRUE(exited(f, 1)) << f.status << " " << f.err;
        EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
        EXPECT_TRUE(files().empty());
    }
}

// Quiet, with the audio on standard output, there is no report: nothing is
// probed or measured for one, and the audio is a regular render's (the
// demo: paths, events, a loop, a source that leaves).
TEST_F(Outputs, AudioWithoutAReportIsTheAudioOfARegularRender) {
    ASSERT_TRUE(exited(render({"-o", at("s.wav")}), 0));
    const Finished quiet = render({"-o", "-", "-q"});
    ASSERT_TRUE(exited(quiet, 0)) << quiet.err;
    EXPECT_TRUE(quiet.err.empty()) << quiet.err;
    EXPECT_EQ(quiet.out, bytes_of(at("s.wav")));
}

TEST_F(Outputs, StandardOutputCarriesOneOutputAndNeverAFileOpenedLater) {
    // --plot - is the SVG on standard output, and the report goes to
    // standard error.
    ChildOptions plot;
    plot.args = {"--seconds", "0.5", "-o", at("s.wav"), "--plot", "-", "--provider", Z3D_MODULE_PATH};
    const Finished p = run_renderer(plot);
    ASSERT_TRUE(exited(p, 0)) << p.err;
    EXPECT_EQ(p.out.rfind("<svg", 0) == 0 || p.out.rfind("<?xml", 0) == 0, true) << p.out.substr(0, 40);
    EXPECT_NE(p.err.find("wrote"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "-"));

    const Finished twice = render({"--seconds", "0.5", "-o", "-", "--plot", "-"});
    EXPECT_TRUE(exited(twice, 2)) << twice.err;
    EXPECT_NE(twice.err.find("-o and --plot both ask for standard output"), std::string::npos) << twice.err;

    // Without standard output, -o - is refused and the decode is not
    // written: no file takes descriptor 1 in its place.
    ChildOptions closed;
    closed.args = {"--seconds", "0.5", "-o", "-", "--decode", at("d.wav"), "--provider", Z3D_MODULE_PATH};
    closed.close_stdout = true;
    const Finished c = run_renderer(closed);
    EXPECT_TRUE(exited(c, 1)) << c.err;
    EXPECT_NE(c.err.find("standard output is closed"), std::string::npos) << c.err;
    fs::remove(dir / "s.wav");
    EXPECT_TRUE(files().empty());
}

} // namespace
