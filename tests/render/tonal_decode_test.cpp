// The active decoder on steady tones: four at once, one from each side,
// each must be steered into its own channel and the decode stay balanced.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <sndfile.h>

#include "audio_writer.h"
#include "listening.h"

namespace fs = std::filesystem;
using namespace render;
using listening::level_db;

namespace {

constexpr int RATE = 44100;
// The tones play the whole render; the envelopes have settled after 0.5 s.
constexpr size_t FROM = RATE / 2;
constexpr size_t TO = RATE * 2;

enum Channel { L, R, C, S };

struct Tone {
    const char* where;
    double x, z;
    double frequency; // Hz
    Channel own;
};

// Where the four play; their frequencies come from the case.
std::array<Tone, 4> TONES = {{{"centre", 0, 30, 0, C}, {"left", -30, 0, 0, L}, {"right", 30, 0, 0, R}, {"behind", 0, -30, 0, S}}};

std::string four_tones(bool mirrored) {
    std::string json = R"({"duration": 2.2, "rate": 44100, "preferences": {"Rear advance samples": 0}, "sources": [)";
    for (size_t i = 0; i < TONES.size(); ++i) {
        const Tone& t = TONES[i];
        json += std::string(i ? ", " : "") + R"({"sound": {"type": "tone", "frequency": )" +
                std::to_string(t.frequency) + R"(, "duration": 2.2, "amplitude": 0.25, "fade": 0.01}, "position": [)" +
                std::to_string(mirrored ? -t.x : t.x) + ", 0, " + std::to_string(t.z) + "]}";
    }
    return json + "]}";
}

// Power (dB, relative) of the tone at `frequency` in one channel, from a
// Hann-windowed DFT over [FROM, TO): the tone's own bin and its two
// neighbours, where the window spreads it.
double tone_db(const std::vector<float>& interleaved, size_t channels, size_t channel, double frequency,
               double full_scale = 32768.0) {
    const size_t n = TO - FROM;
    double power = 0.0;
    for (int offset = -1; offset <= 1; ++offset) {
        const double f = frequency + offset * static_cast<double>(RATE) / static_cast<double>(n);
        double re = 0.0, im = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n);
            const double v = w * interleaved[(FROM + i) * channels + channel] / full_scale;
            const double phase = 2.0 * std::numbers::pi * f * static_cast<double>(i) / RATE;
            re += v * std::cos(phase);
            im -= v * std::sin(phase);
        }
        power += re * re + im * im;
    }
    return 10.0 * std::log10(std::max(power, 1e-30));
}

// Per tone, its level in its own channel over the loudest of the others.
// With the sources mirrored, the left tone belongs to R and the right one to L.
std::array<double, 4> margins(const std::vector<float>& decoded, bool mirrored, double full_scale = 32768.0) {
    std::array<double, 4> m{};
    for (size_t i = 0; i < TONES.size(); ++i) {
        const Tone& t = TONES[i];
        const Channel own_channel = !mirrored ? t.own : t.own == L ? R : t.own == R ? L : t.own;
        double own = 0.0, other = -1e300;
        for (size_t k = 0; k < 4; ++k) {
            const double db = tone_db(decoded, 4, k, t.frequency, full_scale);
            if (k == static_cast<size_t>(own_channel)) {
                own = db;
            } else {
                other = std::max(other, db);
            }
        }
        m[i] = own - other;
    }
    return m;
}

std::array<double, 4> channel_levels(const std::vector<float>& decoded, double full_scale = 32768.0) {
    std::array<double, 4> l{};
    for (size_t k = 0; k < 4; ++k) l[k] = level_db(decoded, 4, k, FROM, TO, full_scale);
    return l;
}

std::optional<std::vector<float>> ffmpeg_decode(const listening::Heard& r) {
    if (std::system("ffmpeg -hide_banner -h filter=surround >/dev/null 2>&1") != 0) return std::nullopt;
    const fs::path dir = fs::temp_directory_path() / ("z3d-tones-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path in = dir / "in.wav";
    const fs::path out = dir / "out.wav";
    {
        render::AudioWriter wav(in.string(), {}, 2, r.rate, r.frames());
        wav.write(r.stereo.data(), r.frames());
        wav.commit();
    }
    const std::string command = "ffmpeg -nostdin -v error -y -i '" + in.string() +
                                "' -af surround=chl_out=4.0 -c:a pcm_f32le '" + out.string() + "'";
    std::optional<std::vector<float>> d;
    if (std::system(command.c_str()) == 0) {
        SF_INFO info{};
        if (SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info)) {
            if (info.channels == 4) {
                d.emplace(static_cast<size_t>(info.frames) * 4);
                sf_readf_float(f, d->data(), info.frames);
            }
            sf_close(f);
        }
    }
    fs::remove_all(dir);
    return d;
}

void print(const char* name, const std::array<double, 4>& levels, const std::array<double, 4>& m) {
    std::printf("%-8s L %6.1f R %6.1f C %6.1f S %6.1f dBFS | margins centre %+6.1f left %+6.1f right %+6.1f behind %+6.1f dB\n",
                name, levels[L], levels[R], levels[C], levels[S], m[0], m[1], m[2], m[3]);
}

struct ToneSet {
    const char* name;
    std::array<double, 4> frequencies; // centre, left, right, behind
};

class FourTones : public ::testing::TestWithParam<ToneSet> {};

TEST_P(FourTones, AreSteeredSymmetricallyEachIntoItsOwnChannel) {
    for (size_t i = 0; i < TONES.size(); ++i) TONES[i].frequency = GetParam().frequencies[i];
    std::printf("tones %.0f (centre), %.0f (left), %.0f (right), %.0f (behind) Hz\n", TONES[0].frequency,
                TONES[1].frequency, TONES[2].frequency, TONES[3].frequency);
    for (bool mirrored : {false, true}) {
        SCOPED_TRACE(mirrored ? "mirrored" : "as placed");
        const listening::Heard r = listening::render_scene(four_tones(mirrored));
        const std::vector<float> active = listening::decode(r, DecodeMode::active);
        const std::vector<float> passive = listening::decode(r, DecodeMode::passive);
        const auto act = channel_levels(active);
        const auto pas = channel_levels(passive);
        const auto am = margins(active, mirrored);
        const auto pm = margins(passive, mirrored);
        std::printf("%s\n", mirrored ? "left and right tones swapped" : "four tones");
        print("passive", pas, pm);
        print("active", act, am);
        if (!mirrored) {
            // FFmpeg's frequency-domain upmix beside ours, for reference only.
            if (const auto ff = ffmpeg_decode(r)) {
                print("ffmpeg", channel_levels(*ff, 1.0), margins(*ff, false, 1.0));
            } else {
                std::printf("ffmpeg with its surround filter is not installed: no reference printed\n");
            }
        }
        EXPECT_NEAR(act[L], act[R], 1.0);
        EXPECT_NEAR(act[C], act[S], 1.0);
        for (size_t i = 0; i < TONES.size(); ++i) {
            SCOPED_TRACE(TONES[i].where);
            EXPECT_GE(am[i], pm[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    TonalDecode, FourTones,
    ::testing::Values(
        // Harmonics of one fundamental: their sum repeats every 4 ms, and a
        // detector of the whole band's power reads the same phases of it
        // again and again (it steered this chord left and behind).
        ToneSet{"harmonics", {250, 500, 750, 1000}}, ToneSet{"low_harmonics", {200, 300, 400, 500}},
        // Unrelated frequencies.
        ToneSet{"unrelated", {330, 520, 740, 1130}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
