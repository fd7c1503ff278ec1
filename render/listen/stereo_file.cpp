// A stereo recording read block by block with libsndfile as 16-bit samples.
#include "stereo_file.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

#include <sndfile.h>

#include "matrix_decoder.h"
#include "scene.h"

namespace render {

namespace {

// A block of 4096 stereo frames is 8192 floats, or 32 KiB, and this bounds what read() buffers
// whatever the file's length.
constexpr size_t BLOCK = 4096; // frames read at a time

SNDFILE* handle(void* p) { return static_cast<SNDFILE*>(p); }

// libsndfile's words, without the full stop that would end the sentence
// they are put in.
std::string reason(const char* text) {
    // A null text still gives a usable message. The loop below strips from the end, so "bad
    // header. \n" becomes "bad header", and a text made only of such characters becomes empty.
    std::string s = text ? text : "unknown error";
    while (!s.empty() && (s.back() == '.' || s.back() == ' ' || s.back() == '\n')) s.pop_back();
    return s;
}

std::string seconds_at(uint64_t frame, int32_t rate) {
    std::ostringstream s;
    s << static_cast<double>(frame) / rate << " s";
    return s.str();
}

} // namespace

// Either leaves an open stereo file with a known length and a supported rate, or throws. read()
// relies on this and checks none of it again.
StereoFile::StereoFile(const std::string& path) : path_(path) {
    std::error_code ec;
    // The overload with an error code does not throw. A status that cannot be had is neither of
    // the two cases below, so it falls through to sf_open(), which gives the reason.
    const std::filesystem::file_type type = std::filesystem::status(path, ec).type();
    if (type == std::filesystem::file_type::not_found) throw StereoFileError(path + ": no such file");
    if (type == std::filesystem::file_type::directory) throw StereoFileError(path + ": is a folder");
    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    // With no handle to ask, a null one makes libsndfile report the failed open.
    if (!file_) throw StereoFileError(path + ": cannot be read as a sound file: " + reason(sf_strerror(nullptr)));
    try {
        if (info.channels != 2) {
            const std::string what = info.channels == 1 ? std::string("is mono")
                                                        : "has " + std::to_string(info.channels) + " channels";
            throw StereoFileError(path + " " + what +
                                  "; --listen decodes a stereo file (two channels that carry a matrix-surround mix)");
        }
        // Files that libsndfile cannot measure (some streams) say SF_COUNT_MAX.
        if (info.frames <= 0) throw StereoFileError(path + " holds no audio");
        if (info.frames == SF_COUNT_MAX) throw StereoFileError(path + ": its length cannot be known before it is read");
        if (info.samplerate < MIN_OUTPUT_RATE || info.samplerate > MAX_OUTPUT_RATE) {
            throw StereoFileError(path + " has a rate of " + std::to_string(info.samplerate) + " Hz; " +
                                  std::to_string(MIN_OUTPUT_RATE) + " to " + std::to_string(MAX_OUTPUT_RATE) +
                                  " Hz are supported");
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the handle must be
        // closed here.
        sf_close(handle(file_));
        throw;
    }
    rate_ = info.samplerate;
    frames_ = static_cast<uint64_t>(info.frames);
    // Integer samples come on the scale of 1 (16-bit ones as s / 32768,
    // exactly), floating-point ones as they are stored.
    sf_command(handle(file_), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    block_.resize(2 * BLOCK);
}

StereoFile::~StereoFile() {
    if (file_) sf_close(handle(file_));
}

// Fills the request in blocks until it is met or the announced length is reached. Asking for 10000
// frames takes reads of 4096, 4096 and 1808.
size_t StereoFile::read(int16_t* interleaved, size_t frames) {
    size_t done = 0;
    while (done < frames && read_ < frames_) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>({BLOCK, frames - done, frames_ - read_}));
        const sf_count_t got = sf_readf_float(handle(file_), block_.data(), static_cast<sf_count_t>(want));
        // Frames are still owed here, so an empty read is an error and not the normal end, which
        // the loop's condition handles.
        if (got <= 0) {
            const int error = sf_error(handle(file_));
            throw StereoFileError(path_ + " cannot be read past " + seconds_at(read_, rate_) + ": " +
                                  (error != SF_ERR_NO_ERROR ? reason(sf_strerror(handle(file_)))
                                                            : "it ends there, before the " + std::to_string(frames_) +
                                                                  " frames its header announces"));
        }
        // A read may bring fewer frames than wanted; the loop then asks for the rest.
        const size_t n = static_cast<size_t>(got);
        // The whole block is checked before any of it is converted. Two samples make a frame,
        // hence i / 2 in the time reported.
        for (size_t i = 0; i < 2 * n; ++i) {
            if (std::isnan(block_[i])) {
                throw StereoFileError(path_ + " holds a value that is not a number at " +
                                      seconds_at(read_ + i / 2, rate_));
            }
            // to_pcm16() is handed values on the 16-bit scale: 0.5 becomes 16384.
            block_[i] *= 32768.0f;
        }
        clipped_ += to_pcm16(block_.data(), 2 * n, interleaved + 2 * done);
        done += n;
        read_ += n;
    }
    return done;
}

} // namespace render
