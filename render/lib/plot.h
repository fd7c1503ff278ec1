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

constexpr double PLOT_WINDOW = 0.05; // s per point of the level curves

// The SVG document for a render; `windows` are its PLOT_WINDOW windows, and
// `steering` (empty for a passive decode) where the active decoder steered.
std::string plot_svg(const Rendered& rendered, const std::vector<Window>& windows, const std::string& title,
                     const std::vector<Steering>& steering = {});

// Writes plot_svg to a file. Throws RenderError.
void write_plot(const std::string& path, const Rendered& rendered, const std::string& title,
                const std::vector<Steering>& steering = {});

} // namespace render

#endif // Z3D_RENDER_PLOT_H
