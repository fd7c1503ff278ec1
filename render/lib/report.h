// The report of a render: per time window the decode levels and where the
// sources were, then the totals and the render time. As text for the
// terminal or as JSON.
#ifndef Z3D_RENDER_REPORT_H
#define Z3D_RENDER_REPORT_H

#include <string>
#include <utility>
#include <vector>

#include "analysis.h"
#include "matrix_decoder.h"

namespace render {

constexpr double REPORT_WINDOW = 1.0; // s

struct ReportInfo {
    std::string scene;    // the scene's label
    std::string provider; // path of the module
    // A stereo file decoded as it is (--listen), in place of a render: no
    // scene, module, sources or host counts.
    std::string input;
    bool live = false;
    uint64_t peak_memory = 0; // bytes the process held at most; 0 unknown
    std::vector<std::pair<std::string, std::string>> files; // (what, path) written
    std::string decode_mode = "passive"; // how the decode and the headphones were made
    // The active decoder's steering per REPORT_WINDOW window; empty for a
    // passive decode.
    std::vector<Steering> steering;
};

std::string text_report(const Rendered& rendered, const std::vector<Window>& windows, const ReportInfo& info);
std::string json_report(const Rendered& rendered, const std::vector<Window>& windows, const ReportInfo& info);

// A one-line warning for standard error when the mix went over full scale:
// `clipped` samples saturated, `limited` frames turned down by the host's
// limiter; empty when neither happened.
std::string level_warning(uint64_t clipped, uint64_t limited, const std::vector<Window>& windows);

} // namespace render

#endif // Z3D_RENDER_REPORT_H
