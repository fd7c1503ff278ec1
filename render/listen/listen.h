// z3d-render --listen: any stereo recording through the listening chain a
// render's output goes through (the passive and active decode, the
// headphone render, the plot's level and steering panels and the report),
// without a scene or the module.
#ifndef Z3D_RENDER_LISTEN_H
#define Z3D_RENDER_LISTEN_H

#include <optional>
#include <ostream>
#include <string>

#include "audio_format.h"
#include "console.h"
#include "matrix_decoder.h"

namespace render {

struct ListenRequest {
    std::string input;             // the stereo file
    std::optional<double> seconds; // at most this much of it
    DecodeMode mode = DecodeMode::active;
    DecodeLayout layout = DecodeLayout::lcrs;
    // The outputs, each "" for none; "-" is standard output for the WAVs.
    std::string decode;
    std::string headphones;
    std::string hrtf; // "" for the default head
    std::string plot;
    std::string format;                     // --format: "" for the extensions' containers
    SampleFormat sample = SampleFormat::s16; // --sample-format
    bool json_report = false;
    std::string report_file; // --report-file: "" for none
};

// Decodes the file and writes what was asked for, each output under its name
// only once all are complete; the report goes where ReportOutput says (to
// `out`, its file, or standard error when a WAV goes to standard output),
// messages to the console. The outputs' paths were checked by the caller.
// Returns the exit status, as run_cli does.
int listen_to_file(const ListenRequest& request, std::ostream& out, Console& console);

} // namespace render

#endif // Z3D_RENDER_LISTEN_H
