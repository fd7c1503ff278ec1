// A cross build renders the same bytes as x86-64: the demo and the ring scene
// rendered by this target's renderer and by a native x86-64 build of the same
// tree (Z3D_REFERENCE_BUILD), both resamplers. The stereo file and the
// 4-channel decode must be identical byte for byte: the module, the host and
// the renderer are built without fused multiply-add and use no arithmetic
// that rounds differently between architectures; the active decoder's
// spectra go through the renderer's own FFT for that reason. The headphone
// file may differ by one step of 16 bits in a few samples, no more: its
// convolution runs through FFTW, whose codelets for each architecture (NEON
// here, SSE/AVX there) add in another order and so give other last bits for
// the same input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <sndfile.h>

#include "ring_scene.h"
#include "scratch_folder.h"

extern "C" char** environ;

namespace fs = std::filesystem;

namespace {

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Pcm {
    int channels = 0;
    std::vector<short> samples;
};

Pcm read_pcm(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    Pcm pcm;
    if (!f) return pcm;
    pcm.channels = info.channels;
    pcm.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_read_short(f, pcm.samples.data(), static_cast<sf_count_t>(pcm.samples.size()));
    pcm.samples.resize(got > 0 ? static_cast<size_t>(got) : 0);
    sf_close(f);
    return pcm;
}

// Runs a renderer; its messages go to `log`. Returns its exit status.
int render(const std::string& exe, std::vector<std::string> args, const fs::path& log) {
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Case {
    const char* name;
    bool ring;             // the ring scene of 8 sources, else the built-in demo
    const char* resampler;
};

class SameBytes : public ScratchFolder, public ::testing::WithParamInterface<Case> {
protected:
    SameBytes() : ScratchFolder("same-bytes") {}
};

TEST_P(SameBytes, StereoAndDecodeIdenticalHeadphonesWithinOneStep) {
    const Case& c = GetParam();
    ASSERT_TRUE(fs::exists(Z3D_REFERENCE_RENDER))
        << Z3D_REFERENCE_RENDER << " is missing: build the release preset first (./run test arm64 does)";
    std::vector<std::string> scene;
    if (c.ring) scene.push_back(write("ring.json", ring::scene_json(8)).string());

    struct Side {
        const char* name;
        const char* exe;
        const char* module;
    };
    for (const Side& s : {Side{"target", Z3D_RENDER_EXE, Z3D_MODULE_PATH},
                          Side{"x86-64", Z3D_REFERENCE_RENDER, Z3D_REFERENCE_MODULE}}) {
        std::vector<std::string> args = scene;
        const std::string n = s.name;
        for (std::string a : {std::string("-o"), at(n + ".wav"), std::string("--decode"), at(n + "-decode.wav"),
                              std::string("--headphones"), at(n + "-headphones.wav"), std::string("--resampler"),
                              std::string(c.resampler), std::string("--provider"), std::string(s.module)}) {
            args.push_back(a);
        }
        const fs::path log = dir / (n + ".log");
        ASSERT_EQ(render(s.exe, args, log), 0) << s.name << " render failed:\n" << read_bytes(log);
    }

    for (const char* file : {".wav", "-decode.wav"}) {
        const std::string target = read_bytes(dir / ("target" + std::string(file)));
        const std::string x86 = read_bytes(dir / ("x86-64" + std::string(file)));
        ASSERT_FALSE(x86.empty()) << file;
        EXPECT_EQ(target.size(), x86.size()) << file;
        size_t differing = 0;
        for (size_t i = 0; i < std::min(target.size(), x86.size()); ++i) differing += target[i] != x86[i];
        EXPECT_EQ(differing, 0u) << file << ": " << differing << " of " << x86.size() << " bytes differ";
        std::cout << c.name << file << ": " << x86.size() << " bytes, " << differing << " differ\n";
    }

    const Pcm target = read_pcm(dir / "target-headphones.wav");
    const Pcm x86 = read_pcm(dir / "x86-64-headphones.wav");
    ASSERT_EQ(target.channels, 2);
    ASSERT_EQ(x86.channels, 2);
    ASSERT_EQ(target.samples.size(), x86.samples.size());
    size_t differing = 0;
    int largest = 0;
    for (size_t i = 0; i < x86.samples.size(); ++i) {
        const int d = std::abs(int{target.samples[i]} - int{x86.samples[i]});
        differing += d != 0;
        largest = std::max(largest, d);
    }
    EXPECT_LE(largest, 1) << differing << " of " << x86.samples.size() << " headphone samples differ";
    std::cout << c.name << "-headphones.wav: " << x86.samples.size() << " samples, " << differing
              << " differ, by at most " << largest << "\n";
}

INSTANTIATE_TEST_SUITE_P(Renders, SameBytes,
                         ::testing::Values(Case{"demo_sinc", false, "sinc"}, Case{"demo_linear", false, "linear"},
                                           Case{"ring_sinc", true, "sinc"}, Case{"ring_linear", true, "linear"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
