#include "wav.h"

#include <cstdio>

#include <sndfile.h>

#include "player.h"

namespace render {

namespace {

// libsndfile writes a longer WAV without complaint, with sizes that have
// wrapped round; room is left for the header chunks.
constexpr uint64_t MAX_WAV_SAMPLE_BYTES = 0xFFFFFFFFull - 65536;

void write_wav(const std::string& path, const std::vector<int16_t>& interleaved, int channels, int32_t rate) {
    if (!wav_holds(interleaved.size() / static_cast<size_t>(channels), channels)) {
        throw RenderError("cannot write " + path + ": " + std::to_string(interleaved.size() / static_cast<size_t>(channels)) +
                          " frames of " + std::to_string(channels) + " channels are more than a WAV file holds (4 GiB)");
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    // Only the extensible header carries a channel mask; plain WAV leaves
    // players to guess, and they guess quad (FL FR BL BR) for four channels.
    info.format = (channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        throw RenderError("cannot write " + path + ": " + sf_strerror(nullptr));
    }
    if (channels == 4 || channels == 6) {
        // Which channel is which: front left, front right, front centre and
        // the surround as back centre; or 5.1 with the surround's pair as
        // the rear left and right.
        int quad[4] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_REAR_CENTER};
        int six[6] = {SF_CHANNEL_MAP_LEFT,      SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                      SF_CHANNEL_MAP_LFE,       SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
        int* map = channels == 4 ? quad : six;
        if (sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map, static_cast<int>(sizeof(int)) * channels) != SF_TRUE) {
            sf_close(file);
            std::remove(path.c_str());
            throw RenderError(std::string("cannot write ") + path + ": libsndfile refused the channel map " +
                              (channels == 4 ? "L R C S" : "5.1"));
        }
    }
    const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / static_cast<size_t>(channels));
    const sf_count_t written = sf_writef_short(file, interleaved.data(), frames);
    const std::string problem = written != frames ? sf_strerror(file) : std::string();
    if (sf_close(file) != 0 && problem.empty()) {
        throw RenderError("cannot finish " + path);
    }
    if (!problem.empty()) {
        throw RenderError("cannot write " + path + ": " + problem);
    }
}

} // namespace

bool wav_holds(uint64_t frames, int channels) {
    return channels > 0 && frames <= MAX_WAV_SAMPLE_BYTES / (2u * static_cast<uint64_t>(channels));
}

void write_pcm_wav(const std::string& path, const std::vector<int16_t>& interleaved, int channels, int32_t rate) {
    write_wav(path, interleaved, channels, rate);
}

void write_stereo_wav(const std::string& path, const std::vector<int16_t>& stereo, int32_t rate) {
    write_wav(path, stereo, 2, rate);
}

std::vector<int16_t> passive_decode(const std::vector<int16_t>& stereo) {
    const size_t frames = stereo.size() / 2;
    std::vector<int16_t> out(frames * 4);
    for (size_t i = 0; i < frames; ++i) {
        const int32_t l = stereo[2 * i];
        const int32_t r = stereo[2 * i + 1];
        out[4 * i] = static_cast<int16_t>(l);
        out[4 * i + 1] = static_cast<int16_t>(r);
        // Half sums always fit 16 bits; division truncates toward zero.
        out[4 * i + 2] = static_cast<int16_t>((l + r) / 2);
        out[4 * i + 3] = static_cast<int16_t>((l - r) / 2);
    }
    return out;
}

void write_decode_wav(const std::string& path, const std::vector<int16_t>& stereo, int32_t rate) {
    write_wav(path, passive_decode(stereo), 4, rate);
}

} // namespace render
