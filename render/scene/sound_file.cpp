// Sounds read from files with libsndfile, as the module takes them.
#include "sound_file.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <sndfile.h>

namespace render {

namespace {

// Larger sounds are refused: the module takes a 32-bit size, and a
// renderer that silently truncated would play something else.
constexpr sf_count_t MAX_SOUND_BYTES = sf_count_t{256} << 20;

// Full-scale sample from a normalised value, for file data: 16-bit and 8-bit
// sources come back exactly as they were.
void store_file_sample(std::vector<uint8_t>& bytes, int32_t width, size_t index, double x) {
    if (width == 8) {
        // Eight-bit output is unsigned with silence at 128: -1.0 gives 0, 0.5 gives 192, and 1.0
        // gives 256, which the clamp brings down to 255.
        const double v = std::nearbyint(x * 128.0) + 128.0;
        bytes[index] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    } else {
        // Clamping comes before the narrowing cast, because converting an out-of-range double to
        // an integer is undefined. Full scale 1.0 becomes 32768 and is held at 32767; infinities
        // from float files end at the limits too.
        const double v = std::clamp(std::nearbyint(x * 32768.0), -32768.0, 32767.0);
        const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(v));
        bytes[2 * index] = static_cast<uint8_t>(u & 0xFF);
        bytes[2 * index + 1] = static_cast<uint8_t>(u >> 8);
    }
}

} // namespace

Pcm read_sound_file(const SoundRecipe& recipe, const std::string& label) {
    const std::string where = recipe.where + "/path";
    const std::string name = recipe.path.string();
    SF_INFO info{};
    SNDFILE* file = sf_open(name.c_str(), SFM_READ, &info);
    if (!file) {
        // No handle exists after a failed open, so the null argument asks libsndfile for the error
        // of that open.
        throw SceneError(label, where, "cannot read sound file " + name + ": " + sf_strerror(nullptr));
    }
    // Closes the file on every way out from here on, including the throws below and a failed
    // allocation.
    struct Closer {
        SNDFILE* f;
        ~Closer() { sf_close(f); }
    } closer{file};

    if (info.channels < 1) {
        throw SceneError(label, where, "sound file " + name + " has no channels");
    }
    if (info.channels > 1 && !recipe.downmix) {
        throw SceneError(label, where,
                         "sound file " + name + " has " + std::to_string(info.channels) +
                             " channels; the module plays mono sounds only (add \"downmix\": true to the sound to mix "
                             "the channels down to one)");
    }
    if (info.frames <= 0) {
        throw SceneError(label, where, "sound file " + name + " holds no audio");
    }
    if (info.samplerate < 1000 || info.samplerate > 192000) {
        throw SceneError(label, where,
                         "sound file " + name + " has a rate of " + std::to_string(info.samplerate) +
                             " Hz; 1000 to 192000 Hz are supported");
    }
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    Pcm pcm;
    pcm.rate = info.samplerate;
    // Signed 8-bit files also end up unsigned, since store_file_sample writes only that form at
    // width 8.
    pcm.width = (subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_S8) ? 8 : 16;
    // Dividing the limit instead of multiplying the frame count cannot overflow. At 16 bits the
    // most allowed is 134217728 frames.
    if (info.frames > MAX_SOUND_BYTES / pcm.bytes_per_sample()) {
        throw SceneError(label, where, "sound file " + name + " is too long (more than 256 MiB of mono audio)");
    }
    const size_t frames = static_cast<size_t>(info.frames);
    const size_t channels = static_cast<size_t>(info.channels);
    auto bytes = std::make_shared<std::vector<uint8_t>>(frames * static_cast<size_t>(pcm.bytes_per_sample()), 0);
    // Integer samples then arrive scaled to -1..1, which the factors 128 and 32768 in
    // store_file_sample undo.
    sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);

    std::vector<double> block(4096 * channels);
    size_t done = 0;
    while (done < frames) {
        // Capped at what remains, so writes stay inside the buffer sized from the header: 10000
        // frames are read as 4096, 4096 and 1808.
        const sf_count_t want = static_cast<sf_count_t>(std::min<size_t>(4096, frames - done));
        const sf_count_t got = sf_readf_double(file, block.data(), want);
        // A read that yields nothing would loop forever; leaving with done short of frames turns
        // it into the error below.
        if (got <= 0) {
            break;
        }
        for (sf_count_t i = 0; i < got; ++i) {
            double sum = 0.0;
            for (size_t c = 0; c < channels; ++c) {
                sum += block[static_cast<size_t>(i) * channels + c];
            }
            // Float files can hold NaN, which has no sample value to become.
            if (std::isnan(sum)) {
                throw SceneError(label, where,
                                 "sound file " + name + " holds a value that is not a number at frame " +
                                     std::to_string(done + static_cast<size_t>(i)));
            }
            // Dividing by the channel count keeps a mix within the range of its inputs: 0.5 and
            // -0.25 average to 0.125, stored as 4096 at 16 bits.
            store_file_sample(*bytes, pcm.width, done + static_cast<size_t>(i), sum / static_cast<double>(channels));
        }
        done += static_cast<size_t>(got);
    }
    if (done != frames) {
        throw SceneError(label, where,
                         "sound file " + name + " ends early: " + std::to_string(done) + " of " +
                             std::to_string(frames) + " frames could be read");
    }
    pcm.held = std::move(bytes);
    return pcm;
}

} // namespace render
