// Writes a render's audio while it is made, in the container and sample
// format asked for: WAV and RF64 by the renderer itself (the header first,
// so that a file, a pipe, a FIFO or a device get the same bytes), the other
// containers through libsndfile. The same samples give the same bytes.
#ifndef Z3D_RENDER_AUDIO_WRITER_H
#define Z3D_RENDER_AUDIO_WRITER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_format.h"
#include "output_file.h"

namespace render {

class AudioWriter {
public:
    // `frames` is the number that will be written: a WAV's header carries
    // it. `live`: see OutputFile (containers other than WAV are never
    // streamed, they need to seek). Beyond `wav_limit` bytes of samples a
    // WAV is RF64 (the limit is a plain WAV's; tests give a smaller one).
    // Throws RenderError.
    AudioWriter(const std::string& path, const AudioFormat& format, int channels, int32_t rate, uint64_t frames,
                bool live = true, OutputFile::Notice notice = {}, uint64_t wav_limit = UINT64_MAX);
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    // Whether it wants floats (write(const float*)): a sample format finer
    // than 16 bits, or a lossy codec, which encodes the float mix.
    bool takes_floats() const;
    // Interleaved frames: 16-bit samples, or floats on the 16-bit scale
    // (32768 is full scale). Throws RenderError.
    void write(const int16_t* interleaved, size_t frames);
    void write(const float* interleaved, size_t frames);
    // Completes the file; it then still needs its commit (commit_outputs,
    // or commit(), which finishes it first). Throws RenderError.
    void finish();
    void commit();

    const std::string& path() const { return file_.path(); }
    OutputFile& file() { return file_; }
    bool rf64() const { return rf64_; }
    // Samples beyond the sample format's range, saturated (never for f32).
    uint64_t clipped() const { return clipped_; }

private:
    void put(const void* bytes, size_t count);
    void flush();
    void check_room(size_t frames);

    AudioFormat format_;
    int channels_;
    uint64_t expected_;
    uint64_t written_ = 0;
    uint64_t clipped_ = 0;
    bool rf64_ = false;
    bool finished_ = false;
    OutputFile file_;
    std::vector<unsigned char> header_; // a WAV's, until sent with the first samples
    // A WAV's bytes on their way to a file nobody reads while the render
    // goes, sent 256 KB at a time (see put()).
    std::vector<unsigned char> pending_;
    void* sndfile_ = nullptr;           // SNDFILE*, for the other containers
    std::vector<unsigned char> bytes_;  // a block as a WAV holds it
    std::vector<int32_t> ints_;         // a block for libsndfile
    std::vector<float> floats_;
    std::vector<int16_t> shorts_;
    std::vector<float> widened_;        // 16-bit samples on their way to a finer format
};

} // namespace render

#endif // Z3D_RENDER_AUDIO_WRITER_H
