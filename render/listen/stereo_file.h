// A stereo recording in any format libsndfile reads (WAV, FLAC, Ogg, AIFF,
// ...), read block by block as 16-bit samples, so that a file of any
// length takes little memory.
#ifndef Z3D_RENDER_STEREO_FILE_H
#define Z3D_RENDER_STEREO_FILE_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace render {

// The file is missing, unreadable, not stereo, or cannot be read on; the
// message names the file and the problem.
class StereoFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StereoFile {
public:
    explicit StereoFile(const std::string& path); // throws StereoFileError
    ~StereoFile();
    StereoFile(const StereoFile&) = delete;
    StereoFile& operator=(const StereoFile&) = delete;

    const std::string& path() const { return path_; }
    int32_t rate() const { return rate_; }
    uint64_t frames() const { return frames_; }

    // Reads the next frames, at most `frames`, into `interleaved` (2 per
    // frame); returns how many came, 0 at the end. Samples are rounded to
    // 16 bits; those beyond full scale are clamped and counted. Throws
    // StereoFileError when the file cannot be read on or holds a value that
    // is not a number.
    size_t read(int16_t* interleaved, size_t frames);
    // Samples clamped so far.
    uint64_t clipped() const { return clipped_; }

private:
    std::string path_;
    void* file_ = nullptr; // SNDFILE*
    int32_t rate_ = 0;
    uint64_t frames_ = 0;
    uint64_t read_ = 0;
    uint64_t clipped_ = 0;
    std::vector<float> block_;
};

} // namespace render

#endif // Z3D_RENDER_STEREO_FILE_H
