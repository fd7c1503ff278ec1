// Draws a render as an SVG picture: the decode's levels over time (front
// against surround, left against right) and, in lanes beneath, each
// source's azimuth and distance.
#ifndef Z3D_RENDER_PLOT_H
#define Z3D_RENDER_PLOT_H

#include <string>
#include <vector>

#include "analysis.h"
#include "matrix_decoder.h"

namespace render {

constexpr double PLOT_WINDOW = 0.05;     // s per point of the level curves, at best
constexpr size_t MAX_PLOT_POINTS = 3000; // per curve: more would not show on the page

// Collects what the plot draws while the render is made: level windows and
// probes, thinned out evenly so that a curve has at most about
// MAX_PLOT_POINTS points however long the render is.
class PlotRecorder {
public:
    PlotRecorder(int32_t rate, uint64_t frames);
    AudioReceiver audio_receiver() { return analyser_.audio_receiver(); }
    // Its level windows, to be fed beside the report's (Analyser::audio_receiver).
    Analyser& analyser() { return analyser_; }
    ProbeReceiver probe_receiver();
    // After the render: the level windows, with the render's totals.
    std::vector<Window> windows(const Rendered& rendered) {
        return analyser_.finish(rendered.clipped_samples, rendered.underruns);
    }
    const std::vector<Probe>& probes() const { return probes_; }
    double window_seconds() const { return window_; }

private:
    size_t every_;  // one probe in so many is kept
    double window_; // s per level window
    Analyser analyser_;
    size_t seen_ = 0;
    std::vector<Probe> probes_;
};

// The SVG document for a render: `windows` are its level windows, `probes`
// what the sources did, in time order, and `steering` (empty for a passive
// decode) where the active decoder steered. Without probes (a stereo file
// decoded as it is) it draws the level and steering panels alone.
std::string plot_svg(const Rendered& rendered, const std::vector<Window>& windows, const std::vector<Probe>& probes,
                     const std::string& title, const std::vector<Steering>& steering = {});

} // namespace render

#endif // Z3D_RENDER_PLOT_H
