// The render of a scene, once the command line has been read and checked.
#ifndef Z3D_RENDER_RENDER_RUN_H
#define Z3D_RENDER_RENDER_RUN_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "console.h"
#include "matrix_decoder.h"
#include "run_outputs.h"
#include "softhost/softhost.h"

namespace render {

struct RenderRequest {
    std::string scene_path;          // "" for the built-in demo, "-" for standard input
    std::optional<int32_t> rate;     // --rate, instead of the scene's
    std::optional<double> seconds;   // --seconds, instead of the scene's duration
    OutputNames outputs;             // -o, --decode, --headphones, --plot and their formats
    std::string report_file;         // "" for the report on standard output (or error)
    bool json_report = false;
    DecodeMode mode = DecodeMode::active;
    DecodeLayout layout = DecodeLayout::lcrs;
    std::string hrtf;                // "" for the default head
    std::string provider;            // --provider, "" for the default
    bool play = false;               // live through SDL2
    double latency_ms = 20.0;        // live: what sets the card's block
    bool realtime = false;           // live: real-time priority where the process may
    std::string resampler = "sinc";  // "sinc" or "linear"
    bool limiter = true;
    softhost::Dither dither = softhost::Dither::tpdf;  // --dither
};

// Renders the scene and writes what was asked for, each output under its
// name only once all are complete; the report goes to `out` (elsewhere as
// ReportOutput decides), messages to `console`. The outputs were checked
// against each other by the caller. Returns the exit status, as run_cli does.
int render_scene(const RenderRequest& request, std::ostream& out, Console& console);

} // namespace render

#endif // Z3D_RENDER_RENDER_RUN_H
