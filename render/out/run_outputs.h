// The files one run writes, a render or a listening run alike: the stereo
// (a render's own), the decode, the headphone render and the plot. Their
// containers are chosen before any work, they are written as the audio
// comes, and they take their places together once all are complete.
#ifndef Z3D_RENDER_RUN_OUTPUTS_H
#define Z3D_RENDER_RUN_OUTPUTS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio_format.h"
#include "audio_writer.h"
#include "decode_chain.h"
#include "output_file.h"

namespace render {

struct OutputNames {
    // Each "" for none; "-" is standard output.
    std::string stereo;
    std::string decode;
    std::string headphones;
    std::string plot;
    std::string format;                      // --format: "" for the extensions' containers
    SampleFormat sample = SampleFormat::s16; // --sample-format
};

struct OutputFormats {
    AudioFormat stereo;
    AudioFormat decode;
    AudioFormat ears;
};

// The audio outputs' formats for `frames` frames at `rate`, the decode of
// `decode_channels` channels; or nothing, with the reason ("PATH: why") in
// `error`, for a container that cannot hold its output or a --format that
// its name's extension contradicts.
std::optional<OutputFormats> choose_formats(const OutputNames& names, int decode_channels, int32_t rate,
                                            uint64_t frames, std::string& error);

class RunOutputs {
public:
    // Opens every output named and makes the decode's and the headphone
    // render's writers the chain's sinks. Of the outputs written in place
    // the first is streamed, the others spooled (see OutputFile). Throws
    // RenderError, RenderInterrupted.
    RunOutputs(const OutputNames& names, const OutputFormats& formats, DecodeChain& chain, int32_t rate,
               uint64_t frames, const OutputFile::Notice& notice);

    // The stereo's writer, or null.
    AudioWriter* stereo() { return stereo_ ? &*stereo_ : nullptr; }
    // Whether the chain should be fed the float mix: a decode or headphone
    // render finer than 16 bits is made without a 16-bit stage.
    bool chain_takes_floats() const;
    bool plots() const { return plot_ != nullptr; }

    // Completes the audio files and writes the plot with `svg()` (called
    // only with a plot); each output, as (what, path), goes into `files`.
    // Throws RenderError.
    void finish(const std::function<std::string()>& svg, std::vector<std::pair<std::string, std::string>>& files);
    // Every output takes its place (commit_outputs). Throws RenderError,
    // RenderInterrupted.
    void commit();

    // What went beyond full scale in the decode and the headphone render,
    // as warnings (none when nothing did).
    std::vector<std::string> clip_warnings(const DecodeChain& chain) const;

private:
    OutputNames names_;
    std::optional<AudioWriter> stereo_;
    std::optional<AudioWriter> decode_;
    std::optional<AudioWriter> ears_;
    std::unique_ptr<OutputFile> plot_;
};

} // namespace render

#endif // Z3D_RENDER_RUN_OUTPUTS_H
