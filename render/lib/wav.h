// Writes renders as WAV files through libsndfile while they are made:
// 16-bit PCM, the same bytes for the same samples.
#ifndef Z3D_RENDER_WAV_H
#define Z3D_RENDER_WAV_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace render {

// Whether a plain WAV file holds `frames` frames of `channels` 16-bit
// channels: its sizes are 32-bit, so it carries a little under 4 GiB of
// samples. Longer outputs are written as RF64.
bool wav_holds(uint64_t frames, int channels);

// A file that appears under its name only once complete: written beside it
// in the same folder, under a hidden temporary name, and renamed by
// commit(). Destroyed without commit, it removes what it wrote, so a failed
// or interrupted render leaves no short file behind.
class OutputFile {
public:
    explicit OutputFile(std::string path); // throws RenderError
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return fd_; }
    // Hands the descriptor over to whoever closes it (libsndfile).
    int release_fd();
    // Gives the written file its name. Throws RenderError.
    void commit();
    const std::string& path() const { return path_; }

private:
    std::string path_;   // the name it gets
    std::string target_; // where that name leads (through a symbolic link)
    std::string temporary_;
    int fd_ = -1;
    bool committed_ = false;
};

// A WAV file written block by block. The path "-" is standard output: the
// header goes first, with the sizes of `frames` frames, so that a pipe gets
// a complete file; `frames` is the number that will be written. Any other
// path is an OutputFile. Beyond `wav_limit` bytes of samples the file is
// RF64 (the limit is a plain WAV's; tests give a smaller one).
class WavWriter {
public:
    WavWriter(const std::string& path, int channels, int32_t rate, uint64_t frames,
              uint64_t wav_limit = UINT64_MAX); // throws RenderError
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    void write(const int16_t* interleaved, size_t frames); // throws RenderError
    // Completes the file (headers and all); a file then still needs commit().
    void finish(); // throws RenderError
    void commit(); // throws RenderError
    const std::string& path() const { return path_; }
    bool rf64() const { return rf64_; }

private:
    void write_stdout(const void* data, size_t bytes);

    std::string path_;
    int channels_;
    uint64_t expected_;
    uint64_t written_ = 0;
    bool rf64_ = false;
    bool finished_ = false;
    void* sndfile_ = nullptr; // SNDFILE*
    std::vector<unsigned char> header_; // for standard output, until sent
    std::unique_ptr<OutputFile> file_;
};

// Interleaved stereo as a whole 16-bit stereo WAV file. Throws RenderError.
void write_stereo_wav(const std::string& path, const std::vector<int16_t>& stereo, int32_t rate);

// The passive decode of interleaved stereo as four channels: L, R,
// C = (L + R) / 2 and S = (L - R) / 2. `out` holds 4 x frames values.
void passive_decode(const int16_t* stereo, size_t frames, int16_t* out);
std::vector<int16_t> passive_decode(const std::vector<int16_t>& stereo);

// A 4-channel WAV of the passive decode, fed with stereo blocks.
class DecodeWriter {
public:
    DecodeWriter(const std::string& path, int32_t rate, uint64_t frames, uint64_t wav_limit = UINT64_MAX);
    void write(const int16_t* stereo, size_t frames);
    void finish() { wav_.finish(); }
    void commit() { wav_.commit(); }

private:
    WavWriter wav_;
    std::vector<int16_t> buffer_;
};

} // namespace render

#endif // Z3D_RENDER_WAV_H
