// The report of a render: per time window the decode levels and where the
// sources were, then the totals, the times taken and the warnings. As text
// for the terminal or as JSON for programs (its layout: docs/report.md and
// docs/report.schema.json). Both are written to a stream as they are made,
// so that a long render's report costs no memory of its own.
#ifndef Z3D_RENDER_REPORT_H
#define Z3D_RENDER_REPORT_H

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "analysis.h"
#include "matrix_decoder.h"

namespace render {

constexpr double REPORT_WINDOW = 1.0; // s

// The JSON report's "schema": its layout's name and version. The version
// goes up whenever a key changes its meaning or goes; keys may be added
// without it.
constexpr const char* REPORT_SCHEMA = "z3d-render-report/2";

struct ReportInfo {
    std::string scene;    // the scene's label
    std::string provider; // path of the module
    // A stereo file decoded as it is (--listen), in place of a render: no
    // scene, module, sources or host counts.
    std::string input;
    bool live = false;
    // Bytes the process held at most (0 unknown), asked for as the report
    // writes that figure, after all else is made.
    std::function<uint64_t()> peak_memory; // peak_memory_bytes, as a render gives it
    std::vector<std::pair<std::string, std::string>> files; // (what, path) written
    std::string decode_mode = "passive"; // how the decode and the headphones were made
    // The active decoder's steering per REPORT_WINDOW window; empty for a
    // passive decode.
    std::vector<Steering> steering;
    // Wall-clock seconds spent reading the HRTF set for --headphones.
    std::optional<double> hrtf_seconds;
    std::vector<std::string> warnings; // as on standard error, without the prefix
};

void write_text_report(std::ostream& out, const Rendered& rendered, const std::vector<Window>& windows,
                       const ReportInfo& info);
void write_json_report(std::ostream& out, const Rendered& rendered, const std::vector<Window>& windows,
                       const ReportInfo& info);
// The one or the other.
void write_report(std::ostream& out, bool json, const Rendered& rendered, const std::vector<Window>& windows,
                  const ReportInfo& info);
// The most memory the process has held, as the kernel counts it; 0 when
// it cannot tell.
uint64_t peak_memory_bytes();

// The reports as one string each.
std::string text_report(const Rendered& rendered, const std::vector<Window>& windows, const ReportInfo& info);
std::string json_report(const Rendered& rendered, const std::vector<Window>& windows, const ReportInfo& info);

// The warning for when the mix went over full scale: `clipped` samples
// saturated, `limited` frames turned down by the host's limiter; empty when
// neither happened.
std::string level_warning(uint64_t clipped, uint64_t limited, const std::vector<Window>& windows);

} // namespace render

#endif // Z3D_RENDER_REPORT_H
