// The virtual loudspeakers' head-related impulse responses, read from a SOFA
// file with libmysofa.
#include "hrtf.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>

#include <mysofa.h>

namespace render {

namespace {

// Turns one SOFA file into pairs of ear impulse responses, one pair for each virtual loudspeaker,
// at the caller's sample rate. load_speakers checks the path, has libmysofa open and resample the
// file, then calls responses() for one azimuth after another. The library's handle lives only for
// that call, and the result owns plain vectors. What goes wrong with the file leaves as an
// HrtfError beginning with its path, and problem() words the library's codes.
std::string problem(int code) {
    switch (code) {
    case MYSOFA_INVALID_FORMAT: return "not a SOFA file (an HDF5 file of impulse responses)";
    case MYSOFA_UNSUPPORTED_FORMAT: return "a SOFA file of a kind that libmysofa does not read";
    case MYSOFA_NO_MEMORY: return "not enough memory to read it";
    case MYSOFA_READ_ERROR: return "it could not be read";
    case MYSOFA_INVALID_ATTRIBUTES: return "its attributes are not those of impulse responses";
    case MYSOFA_INVALID_DIMENSIONS:
    case MYSOFA_INVALID_DIMENSION_LIST: return "its dimensions are not those of impulse responses";
    case MYSOFA_INVALID_COORDINATE_TYPE: return "its coordinates are of an unknown type";
    case MYSOFA_ONLY_EMITTER_WITH_ECI_SUPPORTED: return "it has more than one emitter per measurement";
    case MYSOFA_ONLY_DELAYS_WITH_IR_OR_MR_SUPPORTED: return "its delays are of an unknown shape";
    case MYSOFA_ONLY_THE_SAME_SAMPLING_RATE_SUPPORTED: return "its measurements have different sampling rates";
    case MYSOFA_RECEIVERS_WITH_RCI_SUPPORTED:
    case MYSOFA_RECEIVERS_WITH_CARTESIAN_SUPPORTED:
    case MYSOFA_INVALID_RECEIVER_POSITIONS: return "it does not have two ears as its receivers";
    case MYSOFA_ONLY_SOURCES_WITH_MC_SUPPORTED: return "its source positions are of an unknown type";
    default: return "libmysofa cannot read it (code " + std::to_string(code) + ")";
    }
}

// Deleter for the unique_ptr in load_speakers, so that an exception thrown by responses() still
// closes the handle. unique_ptr skips it for a null pointer, as after a failed open.
struct Closer {
    void operator()(MYSOFA_EASY* e) const { mysofa_close(e); }
};

// Delays beyond this are no head's; a response that asks for more is refused.
constexpr double MAX_DELAY = 0.05; // s
// Longer responses are a room's, not a head's.
constexpr int MAX_LENGTH = 1 << 16;

EarResponses responses(MYSOFA_EASY* easy, int length, int32_t rate, double azimuth, const std::string& path) {
    // SOFA's listener frame: x ahead, y to the left, z up.
    const double a = azimuth * std::numbers::pi / 180.0;
    std::vector<float> left(static_cast<size_t>(length)), right(static_cast<size_t>(length));
    float delay_left = 0.0f, delay_right = 0.0f;
    // The azimuth grows to the right while y points left, hence the minus: +30 degrees gives about
    // (0.87, -0.5, 0), ahead and to the right, and +110 gives (-0.34, -0.94, 0), behind and to the
    // right.
    mysofa_getfilter_float(easy, static_cast<float>(std::cos(a)), static_cast<float>(-std::sin(a)), 0.0f, left.data(),
                           right.data(), &delay_left, &delay_right);
    auto shift = [&](std::vector<float>& ir, float delay) {
        // Written as a negated range so that a NaN delay, which fails both comparisons, is refused
        // too. It must come before the delay is turned into a count of zeros to insert.
        if (!(delay >= 0.0f && delay <= MAX_DELAY)) {
            throw HrtfError(path + ": its delays are not those of a head (" + std::to_string(delay) + " s)");
        }
        for (float v : ir) {
            if (!std::isfinite(v)) throw HrtfError(path + ": its impulse responses hold values that are not numbers");
        }
        // The delay becomes leading zeros, to the nearest sample: 0.0005 s at 48000 Hz puts 24 of
        // them in front. This keeps the difference in arrival time between the ears.
        ir.insert(ir.begin(), static_cast<size_t>(std::lround(double(delay) * rate)), 0.0f);
    };
    shift(left, delay_left);
    shift(right, delay_right);
    // Unequal delays leave unequal lengths, so the shorter ear gets zeros at its end: 256 taps
    // delayed by 24 and by 0 samples both end up 280 long.
    const size_t n = std::max(left.size(), right.size());
    left.resize(n, 0.0f);
    right.resize(n, 0.0f);
    return {std::move(left), std::move(right)};
}

} // namespace

const char* default_hrtf_path() { return "/usr/share/libmysofa/default.sofa"; }

VirtualSpeakers load_speakers(const std::string& path, int32_t rate) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw HrtfError(path + ": no such file");
    if (!std::filesystem::is_regular_file(path, ec)) throw HrtfError(path + ": not a file");
    if (!std::ifstream(path, std::ios::binary)) throw HrtfError(path + ": cannot be read");
    int length = 0;
    int err = 0;
    std::unique_ptr<MYSOFA_EASY, Closer> easy;
    {
        // libmysofa's reader keeps no state between files, but its
        // resampler setup is not documented as thread-safe.
        static std::mutex reading;
        std::lock_guard<std::mutex> lock(reading);
        easy.reset(mysofa_open(path.c_str(), static_cast<float>(rate), &length, &err));
    }
    if (!easy || err != MYSOFA_OK) throw HrtfError(path + ": " + problem(err));
    // Must precede responses(), which casts the length to size_t for its buffers; a negative one
    // would become enormous there.
    if (length <= 0 || length > MAX_LENGTH) {
        throw HrtfError(path + ": its impulse responses are " + std::to_string(length) + " samples long");
    }
    VirtualSpeakers v;
    v.rate = rate;
    v.centre = responses(easy.get(), length, rate, SPEAKER_CENTRE, path);
    v.left = responses(easy.get(), length, rate, -SPEAKER_FRONT, path);
    v.right = responses(easy.get(), length, rate, SPEAKER_FRONT, path);
    v.rear_left = responses(easy.get(), length, rate, -SPEAKER_REAR, path);
    v.rear_right = responses(easy.get(), length, rate, SPEAKER_REAR, path);
    return v;
}

} // namespace render
