// The ring scene every host comparison uses: N sources, each looping its
// own second of white noise (22050 Hz, mono, 16-bit, -20 dBFS RMS), evenly
// spaced on a ring of radius 50 around the listener and turning once every
// 10 s; min distance 20, max distance 200; every source's position and
// velocity set every 100 ms; 60 s rendered at 44100 Hz, stereo 16-bit.
#ifndef Z3D_BENCH_RING_SCENE_H
#define Z3D_BENCH_RING_SCENE_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ring {

constexpr int kSoundRate = 22050;
constexpr int kOutputRate = 44100;
constexpr double kRadius = 50.0;
constexpr double kTurnSeconds = 10.0;
constexpr double kMinDistance = 20.0;
constexpr double kMaxDistance = 200.0;
constexpr double kSeconds = 60.0;
constexpr int kUpdateFrames = kOutputRate / 10;  // 100 ms
constexpr int kUpdates = static_cast<int>(kSeconds * 10);
// Uniform white noise in [-a, a) has an RMS of a / sqrt(3): -20 dBFS RMS.
constexpr double kNoisePeak = 0.1 * 1.7320508075688772;
constexpr double kTwoPi = 6.283185307179586;

// One second of the source's noise: xorshift64*, a seed per source.
inline std::vector<int16_t> noise(int source) {
    uint64_t state = static_cast<uint64_t>(source + 1) * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    std::vector<int16_t> pcm(kSoundRate);
    for (int16_t& v : pcm) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const double x = static_cast<double>((state * 0x2545F4914F6CDD1Dull) >> 11) * (2.0 / 9007199254740992.0) - 1.0;
        v = static_cast<int16_t>(std::lround(x * kNoisePeak * 32767.0));
    }
    return pcm;
}

// Position (units) and velocity (units per second) of a source at time t.
struct Place {
    double x, y, z, vx, vy, vz;
};

inline Place place(int source, int sources, double t) {
    const double omega = kTwoPi / kTurnSeconds;
    const double a = kTwoPi * source / sources + omega * t;
    return {kRadius * std::cos(a), 0.0, kRadius * std::sin(a),
            -kRadius * omega * std::sin(a), 0.0, kRadius * omega * std::cos(a)};
}

// The same scene as a z3d-render scene file; its noise comes from the
// renderer's own generator (same law, other values).
inline std::string scene_json(int sources) {
    std::string s = "{\"duration\": 60, \"rate\": 44100, \"preferences\": {\"Maximum supported samples\": " +
                    std::to_string(sources) + "}, \"sources\": [";
    char buffer[256];
    for (int i = 0; i < sources; ++i) {
        std::snprintf(buffer, sizeof buffer,
                      "%s{\"sound\": {\"type\": \"noise\", \"seed\": %d, \"duration\": 1, \"rate\": %d, \"width\": 16, "
                      "\"amplitude\": %.9f, \"fade\": 0}, \"loop_count\": 0, \"distances\": {\"max\": %g, \"min\": %g}, "
                      "\"start\": 0, \"events\": [",
                      i ? ", " : "", i + 1, kSoundRate, kNoisePeak, kMaxDistance, kMinDistance);
        s += buffer;
        for (int u = 0; u < kUpdates; ++u) {
            const Place p = place(i, sources, u / 10.0);
            std::snprintf(buffer, sizeof buffer, "%s{\"time\": %.1f, \"position\": [%.5f, 0, %.5f], \"velocity\": [%.5f, 0, %.5f]}",
                          u ? ", " : "", u / 10.0, p.x, p.z, p.vx, p.vz);
            s += buffer;
        }
        s += "]}";
    }
    return s + "]}\n";
}

} // namespace ring

#endif // Z3D_BENCH_RING_SCENE_H
