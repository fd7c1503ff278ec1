// The containers and sample formats the renderer writes, and the choice of
// them from a file's extension or from --format and --sample-format.
#ifndef Z3D_RENDER_AUDIO_FORMAT_H
#define Z3D_RENDER_AUDIO_FORMAT_H

#include <cstdint>
#include <optional>
#include <string>

namespace render {

enum class Container { wav, rf64, w64, flac, ogg, opus, aiff, caf };
enum class SampleFormat { s16, s24, f32 };

// Bytes per sample: 2, 3 or 4.
uint32_t sample_bytes(SampleFormat s);

struct AudioFormat {
    Container container = Container::wav;
    SampleFormat sample = SampleFormat::s16;
};

// "s16", "s24", "f32" and "wav", "flac", ..., as the command line names them.
const char* sample_format_name(SampleFormat s);
std::optional<Container> container_named(const std::string& name);
std::optional<SampleFormat> sample_format_named(const std::string& name);
// Every container's name, "wav, rf64, ...", for messages and --help.
std::string container_names();

// Whether the container is a WAV (plain or RF64), which the renderer writes
// itself; the others go through libsndfile.
bool wav_family(Container c);
// Ogg Vorbis and Opus: lossy, they encode the float mix whatever the sample
// format.
bool lossy(Container c);

// The SF_FORMAT_* code of a container written through libsndfile.
int libsndfile_format(const AudioFormat& f);

// The format of an output at `path` ("-" is standard output): `format`
// (--format) when given, else the extension's container (standard output
// takes WAV); `sample` is --sample-format. `frames`, `channels` and `rate`
// describe the output, so that a container that cannot hold it (Opus at
// 44.1 kHz, an AIFF of more than 4 GiB, FLAC in floats) is refused here,
// before anything is rendered. Returns the reason it is refused in `error`.
std::optional<AudioFormat> choose_format(const std::string& path, const std::string& format, SampleFormat sample,
                                         int channels, int32_t rate, uint64_t frames, std::string& error);

} // namespace render

#endif // Z3D_RENDER_AUDIO_FORMAT_H
