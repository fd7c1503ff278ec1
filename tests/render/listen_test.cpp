// z3d-render --listen: stereo files of any format libsndfile reads through
// the decode, the headphones, the plot and the report, with no module; what
// it refuses. Judged from the decoded audio and the report's levels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "cli.h"
#include "cli_in_process.h"
#include "hrtf.h"
#include "scratch_folder.h"

namespace fs = std::filesystem;
using namespace render;

namespace {

// Runs the command line in process with --listen on sound files the tests write themselves, and
// judges the exit code, the messages, the decoded audio, the report and the plot. The fixture
// supplies the scratch folder, the helpers that write and read sound files, and the two streams
// that capture a run's output. Most inputs are generated from seeded noise or constants, so the
// expected levels and counts follow from the numbers in each test. One test first renders a scene
// through the provider module and then listens to the result, to compare the two chains.
constexpr int RATE = 44100;

// Decoded channels, L, R, C, S.
enum Channel { L, R, C, S };
// Indexed by Channel. The same values pick a channel out of an interleaved frame of the decode, so
// their order has to match the order of channels in that file.
const char* const CHANNEL_NAMES[] = {"L", "R", "C", "S"};

class Listen : public ScratchFolder {
protected:
    Listen() : ScratchFolder("listen") {}

    int run(std::vector<std::string> args) {
        // Both streams are emptied first, so they describe the latest run alone. A test that
        // compares two runs must take what it needs from the first before it starts the second.
        out.str("");
        err.str("");
        return run_in_process(std::move(args), out, err);
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Writes frames made by `frame(i)` (on the scale of 1) as a stereo file
    // of libsndfile's `format`; false when this libsndfile cannot write it.
    static bool write_stereo(const std::string& p, int format, size_t frames,
                             const std::function<std::pair<float, float>(size_t)>& frame, int channels = 2) {
        // For writing, libsndfile needs the rate, the channels and the format filled in before the
        // file is opened; the format check looks at the three together.
        SF_INFO info{};
        info.samplerate = RATE;
        info.channels = channels;
        info.format = format;
        if (!sf_format_check(&info)) return false;
        SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
        if (!f) return false;
        // Vorbis at its default quality folds the channels of wide-band
        // noise together (antiphase comes back with as much in C as in S);
        // at its best it keeps them apart. Lossless formats ignore this.
        double quality = 1.0;
        sf_command(f, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
        std::vector<float> data;
        for (size_t i = 0; i < frames; ++i) {
            // Called once for each frame, in order, which lets a caller's lambda carry a running
            // noise generator from frame to frame.
            const auto [l, r] = frame(i);
            // The first channel gets the left value and all further ones the right value. With one
            // channel the right value is dropped; with six it is written five times.
            data.push_back(l);
            for (int c = 1; c < channels; ++c) data.push_back(r);
        }
        // The count is in frames, not samples, so a short write shows as a smaller number and
        // turns into false.
        const bool ok = sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames)) == static_cast<sf_count_t>(frames);
        sf_close(f);
        return ok;
    }

    // The file's samples, interleaved, on the scale of 1.
    static std::vector<float> read_all(const std::string& p, int& channels) {
        // libsndfile fills this in from the file's header; for reading it must start out zeroed.
        SF_INFO info{};
        SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
        // On failure `channels` keeps the caller's value, so callers start it at 0 and check it or
        // the size of the result.
        if (!f) return {};
        channels = info.channels;
        std::vector<float> data(static_cast<size_t>(info.frames * info.channels));
        sf_readf_float(f, data.data(), info.frames);
        sf_close(f);
        return data;
    }

    static std::string bytes_of(const std::string& p) {
        // A file that cannot be opened gives an empty string, so two missing files would compare
        // equal. A comparison needs a check on the size beside it to mean anything.
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::ostringstream out;
    std::ostringstream err;
};

// White noise, the same for the same seed, within +-amplitude.
class Noise {
public:
    explicit Noise(uint32_t seed) : state_(seed) {}
    float operator()(float amplitude) {
        // A linear congruential step; the unsigned arithmetic wraps at 32 bits by definition, so
        // the sequence is the same on every platform.
        state_ = state_ * 1664525u + 1013904223u;
        // The upper 24 bits are used, as the low bits of such a generator repeat after short
        // periods, and 24 bits fit a float exactly. They run from 0 to 16777215, which the
        // division and the subtraction bring to -1 up to just below 1: 0 gives -amplitude and
        // 8388608 gives 0.
        return amplitude * (static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f);
    }

private:
    uint32_t state_;
};

// Mean square of one channel over the frames from `from` up to but not including `to`, in dB,
// where a constant 1.0 gives 0 dB. The range must not be empty, as its length is the divisor.
double level_db(const std::vector<float>& interleaved, int channels, int channel, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double v = interleaved[i * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
        sum += v * v;
    }
    // The floor turns digital silence into -150 dB instead of minus infinity, so levels can be
    // subtracted and compared with ordinary limits.
    return 10.0 * std::log10(std::max(sum / static_cast<double>(to - from), 1e-15));
}

// One second each of noise as a matrix encodes a sound ahead (in phase),
// behind (antiphase), on the left and on the right: the active decode must
// steer each into its own channel, in every format libsndfile reads.
TEST_F(Listen, EachPartOfAStereoFileIsSteeredWhereItsPhaseAndBalanceSay) {
    struct Part {
        const char* what;
        float left, right; // signs of the noise in each channel
        Channel loudest;
    };
    // One noise signal is multiplied by these factors. Equal signs leave nothing in the difference
    // of the channels and opposite signs nothing in their sum; a 0 silences one channel.
    const Part parts[] = {{"in phase", 1, 1, C}, {"antiphase", 1, -1, S}, {"left alone", 1, 0, L}, {"right alone", 0, 1, R}};
    const struct {
        const char* name;
        int format;
    } formats[] = {{"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},   {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                   {"a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},   {"a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
                   {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT}};
    for (const auto& format : formats) {
        SCOPED_TRACE(format.name);
        // Started anew for each format, so every file is made from the same samples and a
        // difference comes from the format alone.
        Noise noise(11);
        const std::string in = path(format.name);
        ASSERT_TRUE(write_stereo(in, format.format, std::size(parts) * RATE, [&](size_t i) {
            // The integer division picks the part by the second: frame 100000 lies in second 2 and
            // belongs to "left alone". The file has exactly as many seconds as there are parts, so
            // the index stays in range.
            const Part& p = parts[i / RATE];
            const float n = noise(0.25f);
            return std::pair{p.left * n, p.right * n};
        })) << "libsndfile cannot write " << format.name;
        const std::string decoded = path("decode.wav");
        ASSERT_EQ(run({"--listen", in, "--decode", decoded, "--report", "json"}), EXIT_DONE) << err.str();
        // Noise within a quarter of full scale gives no cause for a clipping warning, so nothing
        // at all may be written here.
        EXPECT_EQ(err.str(), "");
        int channels = 0;
        const std::vector<float> d = read_all(decoded, channels);
        ASSERT_EQ(channels, 4);
        // The decode has as many frames as the input, here 4 channels of 4 seconds, 705600
        // samples. Compressed formats too must come back without added or lost frames, or the
        // parts would no longer start on whole seconds.
        ASSERT_EQ(d.size(), 4 * std::size(parts) * RATE);
        const nlohmann::json report = nlohmann::json::parse(out.str());
        // The report has one window a second, so window k describes part k.
        ASSERT_EQ(report["windows"].size(), std::size(parts));
        for (size_t k = 0; k < std::size(parts); ++k) {
            const Part& p = parts[k];
            SCOPED_TRACE(p.what);
            // Past the decoder's release at the change of part.
            const size_t from = k * RATE + RATE / 4;
            const size_t to = (k + 1) * RATE;
            const double loudest = level_db(d, 4, p.loudest, from, to);
            // Uniform noise within 0.25 has a mean square of 0.25 * 0.25 / 3, about -16.8 dB. The
            // limit leaves room below that but still rules out a decode that is nearly silent
            // everywhere.
            EXPECT_GT(loudest, -30.0);
            for (int c = L; c <= S; ++c) {
                if (c != p.loudest) {
                    EXPECT_LT(level_db(d, 4, c, from, to), loudest - 20.0) << CHANNEL_NAMES[c];
                }
            }
            // The report's steering says the same, beside the passive levels.
            const nlohmann::json& w = report["windows"][k];
            // A null has no number to compare, so -200 stands in for it, far below any real level.
            // If both are null they are equal, and the check for a 20 dB lead fails as it should.
            const double front = w["active"]["front"].is_null() ? -200 : w["active"]["front"].get<double>();
            const double back = w["active"]["back"].is_null() ? -200 : w["active"]["back"].get<double>();
            if (p.loudest == C) {
                EXPECT_GT(front, back + 20.0);
            }
            if (p.loudest == S) {
                EXPECT_GT(back, front + 20.0);
            }
            // A sound in one channel alone appears equally in the sum and the difference, so the
            // passive C and S tell nothing about the left and right parts.
            if (p.loudest == C || p.loudest == S) {
                const double passive_c = w["levels"]["C"].is_null() ? -200 : w["levels"]["C"].get<double>();
                const double passive_s = w["levels"]["S"].is_null() ? -200 : w["levels"]["S"].get<double>();
                EXPECT_GT(p.loudest == C ? passive_c - passive_s : passive_s - passive_c, 20.0);
            }
        }
    }
}

// The file a render wrote, listened to, gives what the render gave itself:
// the chain is the same, so are its decode, its ears, its report's levels
// and steering and its plot's curves.
TEST_F(Listen, ARendersStereoListenedToGivesWhatTheRenderGave) {
    // The source keeps still for 0.8 s, crosses to the opposite side of the listener's plane in
    // 0.4 s and keeps still again, so the steering has to change within the compared audio. The
    // temporary stream closes at the end of the statement, which completes the file before the
    // first run reads it.
    std::ofstream(path("scene.json")) << R"({"duration": 2.0, "rate": 44100, "preferences": {"Rear advance samples": 0},
      "sources": [{"name": "noise", "sound": {"type": "noise", "seed": 3, "duration": 2.0, "rate": 22050},
                   "distances": {"min": 10},
                   "path": [{"time": 0, "position": [0, 0, 30]}, {"time": 0.8, "position": [0, 0, 30]},
                            {"time": 1.2, "position": [0, 0, -30]}, {"time": 2, "position": [0, 0, -30]}]}]})";
    // The headphones need a data file that may not be installed; without it the rest of the chain
    // is still compared.
    const bool ears = fs::exists(default_hrtf_path());
    for (const char* layout : {"lcrs", "5.1"}) {
        SCOPED_TRACE(layout);
        // Apart from the input, the output names and the provider, the two command lines must ask
        // for the same things, or the byte comparisons below would fail for a reason other than
        // the chain.
        std::vector<std::string> rendered = {path("scene.json"), "-o", path("r.wav"), "--decode", path("r4.wav"),
                                             "--plot", path("r.svg"), "--report", "json", "--decode-layout", layout,
                                             "--provider", Z3D_MODULE_PATH};
        std::vector<std::string> listened = {"--listen", path("r.wav"), "--decode", path("l4.wav"), "--plot",
                                             path("l.svg"), "--report", "json", "--decode-layout", layout};
        if (ears) {
            rendered.insert(rendered.end(), {"--headphones", path("r-ears.wav")});
            listened.insert(listened.end(), {"--headphones", path("l-ears.wav")});
        }
        ASSERT_EQ(run(rendered), EXIT_DONE) << err.str();
        // Parsed before the second run, which empties `out`.
        const nlohmann::json by_render = nlohmann::json::parse(out.str());
        ASSERT_EQ(run(listened), EXIT_DONE) << err.str();
        const nlohmann::json by_listening = nlohmann::json::parse(out.str());

        const std::string decode = bytes_of(path("r4.wav"));
        // Two seconds of 44100 frames with 4 channels of 2 bytes make 705600 bytes, and the header
        // comes on top. This shows that a real decode was written, so the equality that follows
        // does not merely compare two empty strings.
        EXPECT_GT(decode.size(), 2u * 44100u * 4u * 2u);
        EXPECT_EQ(bytes_of(path("l4.wav")), decode);
        if (ears) {
            EXPECT_EQ(bytes_of(path("l-ears.wav")), bytes_of(path("r-ears.wav")));
        }
        ASSERT_EQ(by_listening["windows"].size(), by_render["windows"].size());
        for (size_t k = 0; k < by_render["windows"].size(); ++k) {
            EXPECT_EQ(by_listening["windows"][k]["levels"], by_render["windows"][k]["levels"]) << k;
            EXPECT_EQ(by_listening["windows"][k]["active"], by_render["windows"][k]["active"]) << k;
        }
        // A file has no scene, module or sources to report.
        EXPECT_EQ(by_listening["input"], path("r.wav"));
        for (const char* key : {"scene", "provider", "sources"}) EXPECT_FALSE(by_listening.contains(key)) << key;

        // The plot's level and steering curves are the render's; the render
        // draws its source lanes and its listener after them.
        auto polylines = [&](const std::string& name) {
            // Cuts each polyline out of the SVG as text, from its opening up to the closing mark,
            // in the order of the document. The attributes are part of the text, so a curve
            // matches only if its points and its styling are both the same.
            const std::string svg = bytes_of(path(name));
            std::vector<std::string> found;
            for (size_t at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1)) {
                found.push_back(svg.substr(at, svg.find("/>", at) - at));
            }
            return found;
        };
        const std::vector<std::string> listened_curves = polylines("l.svg");
        const std::vector<std::string> rendered_curves = polylines("r.svg");
        ASSERT_EQ(listened_curves.size(), 8u); // C, S, L, R passive; front, back, left, right active
        // The render must have drawn more than the shared curves, and the loop below relies on its
        // list being at least as long.
        ASSERT_GT(rendered_curves.size(), listened_curves.size());
        for (size_t i = 0; i < listened_curves.size(); ++i) EXPECT_EQ(listened_curves[i], rendered_curves[i]) << i;
        const std::string plot = bytes_of(path("l.svg"));
        EXPECT_NE(plot.find("where the active decoder steered"), std::string::npos);
        EXPECT_EQ(plot.find(">listener<"), std::string::npos);
    }
    // The text report too describes the file.
    ASSERT_EQ(run({"--listen", path("r.wav")}), EXIT_DONE) << err.str();
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the report begins with the line.
    EXPECT_EQ(out.str().rfind("input    " + path("r.wav") + ": 2.0 s at 44100 Hz, stereo\n", 0), 0u) << out.str();
    EXPECT_NE(out.str().find("front   back   left  right"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("provider"), std::string::npos) << out.str();
}

TEST_F(Listen, NeedsNoProviderAndSecondsLimitHowMuchIsRead) {
    Noise noise(5);
    ASSERT_TRUE(write_stereo(path("in.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 3 * RATE, [&](size_t) {
        const float n = noise(0.2f);
        return std::pair{n, n};
    }));
    // No module where one would be looked for: none is.
    const char* saved = std::getenv("Z3D_PROVIDER");
    // Copied before the variable is changed, since setenv may invalidate the pointer getenv
    // returned.
    const std::string saved_value = saved ? saved : "";
    ::setenv("Z3D_PROVIDER", path("missing/z3d_surround.so").c_str(), 1);
    // The code is kept and judged after the environment has been restored. An assertion at this
    // point would leave the function early, and later tests in the process would see the changed
    // variable.
    const int code = run({"--listen", path("in.flac"), "--seconds", "0.5", "--decode", path("d.wav"), "--decode-mode",
                          "passive", "--report", "json"});
    // A variable that was not set is removed again instead of being set to an empty string, which
    // is a different state.
    if (saved) {
        ::setenv("Z3D_PROVIDER", saved_value.c_str(), 1);
    } else {
        ::unsetenv("Z3D_PROVIDER");
    }
    ASSERT_EQ(code, EXIT_DONE) << err.str();
    int channels = 0;
    const std::vector<float> d = read_all(path("d.wav"), channels);
    ASSERT_EQ(channels, 4);
    // Half a second is 22050 frames, 88200 samples over four channels, although the file holds
    // three seconds.
    EXPECT_EQ(d.size(), 4u * RATE / 2);
    // The passive decode of a sound in phase: C at L's level, nothing in S.
    EXPECT_NEAR(level_db(d, 4, C, 0, RATE / 2), level_db(d, 4, L, 0, RATE / 2), 0.01);
    // Equal channels cancel completely in S, so level_db returns its floor of -150 dB, which lies
    // below this limit.
    EXPECT_LT(level_db(d, 4, S, 0, RATE / 2), -140.0);
    const nlohmann::json report = nlohmann::json::parse(out.str());
    // 0.5 has an exact binary form, so plain equality holds after the trip through JSON text.
    EXPECT_EQ(report["duration"], 0.5);
    EXPECT_EQ(report["decode_mode"], "passive");
}

// Samples a float file holds beyond full scale are clipped with a warning;
// a value that is not a number, or a file cut short, stops it with no
// output left behind.
TEST_F(Listen, FloatsBeyondFullScaleAreClippedAndUnreadableAudioStopsIt) {
    const size_t frames = RATE;
    ASSERT_TRUE(write_stereo(path("loud.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, frames, [](size_t i) {
        // In 44100 frames the left channel goes beyond full scale 441 times and the right one 882
        // times. The warning counts samples, not frames, so frame 0, where both do, counts twice
        // and the total is 1323.
        return std::pair{i % 100 == 0 ? 1.5f : 0.25f, i % 50 == 0 ? -2.0f : 0.1f};
    }));
    ASSERT_EQ(run({"--listen", path("loud.wav"), "--decode", path("loud4.wav")}), EXIT_DONE) << err.str();
    EXPECT_NE(err.str().find("warning: " + std::to_string(frames / 100 + frames / 50) + " samples of " +
                             path("loud.wav") + " lay beyond full scale and were clipped to it"),
              std::string::npos)
        << err.str();
    int channels = 0;
    const std::vector<float> loud = read_all(path("loud4.wav"), channels);
    ASSERT_EQ(loud.size(), 4 * frames);

    ASSERT_TRUE(write_stereo(path("nan.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, frames, [](size_t i) {
        // Frame 22050 at 44100 Hz is the 0.5 s that the expected message names.
        return std::pair{i == 22050 ? std::numeric_limits<float>::quiet_NaN() : 0.1f, 0.1f};
    }));
    Noise noise(9);
    ASSERT_TRUE(write_stereo(path("whole.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 4 * frames, [&](size_t) {
        return std::pair{noise(0.5f), noise(0.5f)};
    }));
    {
        // FLAC keeps its description of the stream at the front, so the half file still opens as
        // stereo sound and the failure comes only while its audio is being read.
        const std::string whole = bytes_of(path("whole.flac"));
        std::ofstream(path("cut.flac"), std::ios::binary) << whole.substr(0, whole.size() / 2);
    }
    const struct {
        const char* file;
        std::string message;
    } cases[] = {{"nan.wav", path("nan.wav") + " holds a value that is not a number at 0.5 s"},
                 {"cut.flac", path("cut.flac") + " cannot be read past "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // No earlier run in this test wrote these two names, so if one exists afterwards, the
        // failed run left it behind.
        EXPECT_EQ(run({"--listen", path(c.file), "--decode", path("x4.wav"), "--plot", path("x.svg")}), EXIT_BAD_INPUT);
        EXPECT_NE(err.str().find("z3d-render: --listen: " + c.message), std::string::npos) << err.str();
        EXPECT_EQ(out.str(), "");
        for (const char* name : {"x4.wav", "x.svg"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
}

TEST_F(Listen, RefusesWhatOnlyARenderHasAndFilesThatAreNotStereo) {
    ASSERT_TRUE(write_stereo(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, RATE / 10,
                             [](size_t) { return std::pair{0.1f, 0.1f}; }));
    ASSERT_TRUE(write_stereo(path("mono.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, RATE / 10,
                             [](size_t) { return std::pair{0.1f, 0.1f}; }, 1));
    ASSERT_TRUE(write_stereo(path("six.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, RATE / 10,
                             [](size_t) { return std::pair{0.1f, 0.1f}; }, 6));
    std::ofstream(path("text.wav")) << "not a sound\n";
    {
        SF_INFO info{};
        // Written by hand because write_stereo uses the fixed RATE, and this file needs a rate
        // below the lowest one supported.
        info.samplerate = 4000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(path("slow.wav").c_str(), SFM_WRITE, &info);
        ASSERT_TRUE(f);
        const std::vector<short> silence(2 * 400, 0);
        sf_writef_short(f, silence.data(), 400);
        sf_close(f);
    }
    const std::string in = path("in.wav");
    // Each message is matched as a part of the error output. Arguments that do not go together end
    // with the usage code; a file that is missing, unsuitable or about to be overwritten ends with
    // the bad input code.
    const struct {
        std::vector<std::string> args;
        int code;
        std::string message;
    } cases[] = {
        {{"--listen", in, path("scene.json")}, EXIT_USAGE, "--listen decodes its file instead of a scene"},
        {{"--listen", in, "-o", path("x.wav")}, EXIT_USAGE, "-o writes a render's stereo"},
        {{"--listen", in, "--play"}, EXIT_USAGE, "--play plays a render live"},
        {{"--listen", in, "--rate", "48000"}, EXIT_USAGE, "--rate sets a render's rate; --listen keeps the file's"},
        {{"--listen", in, "--provider", Z3D_MODULE_PATH}, EXIT_USAGE, "--provider names the module for a render"},
        {{"--listen", in, "--resampler", "sinc"}, EXIT_USAGE, "--resampler is the host's"},
        {{"--listen", in, "--no-limiter"}, EXIT_USAGE, "--no-limiter is the host's"},
        {{"--listen", in, "--dither", "none"}, EXIT_USAGE, "--dither is the host's"},
        {{"--listen", "-"}, EXIT_USAGE, "--listen reads a file, not standard input"},
        {{"--listen", path("mono.wav")}, EXIT_BAD_INPUT,
         "--listen: " + path("mono.wav") + " is mono; --listen decodes a stereo file"},
        {{"--listen", path("six.flac")}, EXIT_BAD_INPUT, "--listen: " + path("six.flac") + " has 6 channels"},
        {{"--listen", path("slow.wav")}, EXIT_BAD_INPUT,
         "--listen: " + path("slow.wav") + " has a rate of 4000 Hz; 8000 to 192000 Hz are supported"},
        {{"--listen", path("none.wav")}, EXIT_BAD_INPUT, "--listen: " + path("none.wav") + ": no such file"},
        {{"--listen", dir.string()}, EXIT_BAD_INPUT, "--listen: " + dir.string() + ": is a folder"},
        {{"--listen", path("text.wav")}, EXIT_BAD_INPUT,
         "--listen: " + path("text.wav") + ": cannot be read as a sound file"},
        {{"--listen", in, "--plot", in}, EXIT_BAD_INPUT, in + ": would overwrite the file --listen reads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        // Every case also asks for a decode, so the absence of that file shows that the refusal
        // came before any output was left.
        args.insert(args.end(), {"--decode", path("x4.wav")});
        EXPECT_EQ(run(args), c.code);
        EXPECT_NE(err.str().find("z3d-render: " + c.message), std::string::npos) << err.str();
        EXPECT_EQ(out.str(), "");
        EXPECT_FALSE(fs::exists(dir / "x4.wav"));
        EXPECT_FALSE(fs::exists(dir / "x.wav"));
    }
    // A 44-byte header and 4410 frames of two 16-bit samples make 17684 bytes. The last case names
    // this file as its plot, and writing there would have changed the size.
    EXPECT_EQ(bytes_of(in).size(), 44u + RATE / 10 * 4u); // the input is left as it was
}

} // namespace
