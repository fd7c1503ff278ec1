// The SVG picture of a render: levels over time and each source's azimuth and
// distance.
#include "plot.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <sstream>

#include "z3d_surround.h"

namespace render {

namespace {

// Everything is measured in SVG user units. The curves get 1200 - 90 - 200 = 910 units of width,
// from x = 90 to x = 1000, and plot_svg() stacks the heights below downwards and adds up the
// picture's total height from them.
constexpr double WIDTH = 1200.0;
constexpr double LEFT = 90.0;      // room for the y-axis labels
constexpr double RIGHT = 200.0;    // room for the legends
constexpr double TOP = 84.0;
constexpr double LEVEL_HEIGHT = 170.0;
constexpr double AZIMUTH_HEIGHT = 84.0;
constexpr double DISTANCE_HEIGHT = 56.0;
constexpr double GAP = 34.0;
constexpr double LISTENER_HEIGHT = 18.0;
// The bottom of the level panels: a lower level, or one that is not finite, is drawn on this line.
// It must stay negative, since levels are divided by it to find their place between 0 dBFS and the
// floor.
constexpr double FLOOR_DB = -60.0;

// Source lanes take these colours in turn, by index modulo the table's size, so the ninth source
// has the first one's colour again.
const char* const PALETTE[] = {"#1f77b4", "#d95f02", "#1b9e77", "#7570b3", "#e7298a", "#66a61e", "#a6761d", "#e6ab02"};

// Bytes of the character of XML text that starts at s[i], or 0 when none
// does: a byte that does not begin well-formed UTF-8, or a character XML 1.0
// forbids (most control characters, surrogates, U+FFFE, U+FFFF).
size_t xml_character_length(const std::string& s, size_t i) {
    // Plain char may be signed, in which case a byte such as 0xE2 would be negative and fail the
    // range tests below.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r' ? 1 : 0;
    size_t length = 0;
    uint32_t code = 0;
    // 0xC0 and 0xC1 are left out because they could only begin an overlong form of an ASCII
    // character, which is why the overlong test further down has no case for length 2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is refused before its missing bytes are read.
    // The caller must keep i below s.size(), or the subtraction would wrap round.
    if (s.size() - i < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
        // Each continuation byte adds six bits. For E2 82 AC the code goes from 0x2 to 0x82 to
        // 0x20AC, the euro sign.
        code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, ED A0 80 to the
    // surrogate 0xD800 and F4 90 80 80 to 0x110000, just past the last code point.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) return 0;
    return length;
}

// Text for an SVG document. A scene's label is a path, which on Linux may
// hold any bytes; what XML cannot carry becomes U+FFFD.
std::string xml_escape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const size_t length = xml_character_length(s, i);
        // Only the one bad byte is replaced, not the length its lead byte promised, so that good
        // text after it survives: E2 followed by "A" gives U+FFFD and then "A". Moving on by at
        // least one byte also keeps the loop from standing still.
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // Looking at the first byte is enough, as the four characters to escape are ASCII and no
        // byte of a longer sequence has an ASCII value. Apostrophes pass unchanged, so the result
        // fits element text or a double-quoted attribute, not a single-quoted one.
        switch (s[i]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.append(s, i, length);
        }
        i += length;
    }
    return out;
}

// A coordinate with one decimal, as "%.1f" gives it, appended to `out`:
// curves hold thousands, which a stream apiece would make the plot's
// biggest cost.
void append_num(std::string& out, double v) {
    char buf[330]; // the widest double, 309 digits, with its sign and decimal
    // to_chars ignores the locale, so the decimal sign is a point whatever the program's settings;
    // a comma would break the point lists. Callers must pass finite values, because infinities and
    // NaN are written as words without an error.
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    if (r.ec == std::errc()) {
        out.append(buf, r.ptr);
    } else {
        out += "0.0";
    }
}

std::string num(double v) {
    std::string s;
    append_num(s, v);
    return s;
}

// Rounding rather than truncating hides floating-point residue: 99.9999 is shown as 100.
std::string whole(double v) { return std::to_string(std::llround(v)); }

// A scale from 0 that holds `largest`: its top and a tick step of 1, 2 or 5
// times a power of ten, giving two to five ticks above 0.
struct Scale {
    // A whole multiple of `step`, and above zero, so that callers may divide by it.
    double top;
    double step;
};

// Takes the finest step that covers `largest` in at most four ticks. For 10.5 the magnitude is 10:
// a step of 1 would need 11 ticks and a step of 2 would need 6, but a step of 5 needs 3, so the
// scale runs to 15.
Scale nice_scale(double largest) {
    // Written as a negated comparison so that NaN is caught along with zero and negatives, before
    // log10 sees them. A source that never played ends up here and gets a scale from 0 to 1.
    if (!(largest > 0.0) || !std::isfinite(largest)) return {1.0, 0.5};
    const double magnitude = std::pow(10.0, std::floor(std::log10(largest)));
    double step = magnitude * 10.0;
    for (const double factor : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0}) {
        // The small subtraction keeps a quotient that rounding left a hair above a whole number,
        // such as 4.0000000001, from counting as one tick more. The same is done for the top
        // below, so that both agree.
        if (std::ceil(largest / (magnitude * factor) - 1e-9) <= 4.0) {
            step = magnitude * factor;
            break;
        }
    }
    return {std::max(1.0, std::ceil(largest / step - 1e-9)) * step, step};
}

// A distance's label: no more digits than it has.
std::string distance_label(double d) {
    // A stream's default format gives six significant digits and no trailing zeros: 15 stays "15"
    // and 0.30000000000000004 becomes "0.3".
    std::ostringstream s;
    s << d;
    return s.str();
}

// Gathers the document's markup in `o`, in the order of the calls, which is also the painting
// order: what is added later covers what came before. Only text() escapes what it is given, and
// only its `t`; colours, anchors and dash patterns go in as they are and must already be fit for
// an attribute. `o` is open so that plot_svg() can add elements with attributes the helpers do not
// offer.
class Svg {
public:
    std::ostringstream o;

    void text(double x, double y, const std::string& t, const char* anchor = "start", int size = 12,
              const char* weight = "normal", const char* fill = "#222") {
        o << "<text x=\"" << num(x) << "\" y=\"" << num(y) << "\" text-anchor=\"" << anchor << "\" font-size=\"" << size
          << "\" font-weight=\"" << weight << "\" fill=\"" << fill << "\">" << xml_escape(t) << "</text>\n";
    }
    void line(double x1, double y1, double x2, double y2, const char* stroke, double width = 1.0,
              const char* dash = nullptr) {
        o << "<line x1=\"" << num(x1) << "\" y1=\"" << num(y1) << "\" x2=\"" << num(x2) << "\" y2=\"" << num(y2)
          << "\" stroke=\"" << stroke << "\" stroke-width=\"" << width << "\"";
        if (dash) o << " stroke-dasharray=\"" << dash << "\"";
        o << "/>\n";
    }
    void rect(double x, double y, double w, double h, const char* fill, const char* stroke = "none",
              double opacity = 1.0) {
        o << "<rect x=\"" << num(x) << "\" y=\"" << num(y) << "\" width=\"" << num(w) << "\" height=\"" << num(h)
          << "\" fill=\"" << fill << "\" stroke=\"" << stroke << "\"";
        // Left out when opaque, since that is SVG's default.
        if (opacity < 1.0) o << " fill-opacity=\"" << opacity << "\"";
        o << "/>\n";
    }
    static void append_point(std::string& run, double x, double y) {
        append_num(run, x);
        run += ',';
        append_num(run, y);
        run += ' ';
    }
    // A polyline through the points, broken wherever a point is missing.
    void curve(const std::vector<std::pair<double, double>>& pts, const std::vector<bool>& present, const std::string& stroke,
               double width = 1.6, const char* dash = nullptr) {
        // `run` holds the points of the stretch being built and `count` how many real ones it has.
        // flush() writes the stretch as one polyline and starts afresh; with no points it writes
        // nothing, so several missing points in a row leave no empty elements. `present` needs an
        // entry for each point.
        std::string run;
        size_t count = 0;
        auto flush = [&]() {
            if (count >= 1) {
                o << "<polyline fill=\"none\" stroke=\"" << stroke << "\" stroke-width=\"" << width
                  << "\" stroke-linejoin=\"round\"";
                if (dash) o << " stroke-dasharray=\"" << dash << "\"";
                o << " points=\"" << run << "\"/>\n";
            }
            run.clear();
            count = 0;
        };
        for (size_t i = 0; i < pts.size(); ++i) {
            if (!present[i]) {
                flush();
                continue;
            }
            // A polyline of a single point draws nothing, so a run's first point whose successor
            // is missing gets a companion 1.5 units to its left: a point at x = 100 becomes a line
            // from 98.5 to 100. The companion is not counted, as flush() only asks whether there
            // is a real point.
            if (count == 0 && i + 1 < pts.size() && present[i + 1] == false) {
                // A lone point still shows, as a short dash.
                append_point(run, pts[i].first - 1.5, pts[i].second);
            }
            append_point(run, pts[i].first, pts[i].second);
            ++count;
        }
        flush();
    }
};

} // namespace

namespace {

// One probe in `every` is kept; the level windows span as many probe periods.
size_t thinning(int32_t rate, uint64_t frames) {
    // An unset rate counts as no duration, which leaves the thinning at 1 instead of dividing by
    // zero.
    const double duration = rate > 0 ? static_cast<double>(frames) / rate : 0.0;
    const double points = duration / PROBE_PERIOD;
    // Rounded up so that the kept probes stay within the limit: with 2.3 times too many, one in
    // three is kept, where one in two would still be too many.
    return points > MAX_PLOT_POINTS ? static_cast<size_t>(std::ceil(points / MAX_PLOT_POINTS)) : 1;
}

} // namespace

// Each initialiser uses the one before it. Members are initialised in the order the class declares
// them, not the order written here, so the class must keep every_ before window_ and window_
// before analyser_.
PlotRecorder::PlotRecorder(int32_t rate, uint64_t frames)
    : every_(thinning(rate, frames)),
      window_(every_ == 1 ? PLOT_WINDOW : static_cast<double>(every_) * PROBE_PERIOD),
      analyser_(rate, frames, window_) {}

// The receiver holds a bare pointer to this recorder, which must therefore stay alive and in place
// for as long as probes may arrive.
ProbeReceiver PlotRecorder::probe_receiver() {
    return [this](const Probe& p) {
        // The analyser gets each probe, thinned or not; only the list kept for drawing is cut
        // down.
        analyser_.add_probe(p);
        // The count is tested before it goes up: with every_ at 3, the probes counted 0, 3 and 6
        // are kept.
        if (seen_++ % every_ == 0) probes_.push_back(p);
    };
}

// Works out the whole vertical layout first, because the opening svg element states the height,
// and then draws from top to bottom: level panels, steering panel, one lane per source, listener
// strip, time axis. Windows, probes and steering may each be empty; without steering its panel
// takes no room, and without probes there is no listener strip.
std::string plot_svg(const Rendered& rendered, const std::vector<Window>& windows, const std::vector<Probe>& probes,
                     const std::string& title, const std::vector<Steering>& steering) {
    // An empty render is drawn as one second long, since x_of() and the choice of tick divide by
    // the duration.
    const double duration = rendered.frames() > 0 ? rendered.duration() : 1.0;
    const double window_ms = windows.empty() ? PLOT_WINDOW * 1000.0 : (windows[0].end - windows[0].start) * 1000.0;
    const size_t n_sources = rendered.source_names.size();
    const double plot_w = WIDTH - LEFT - RIGHT;
    const double lane_h = AZIMUTH_HEIGHT + 8.0 + DISTANCE_HEIGHT;
    const double levels_top = TOP;
    const double lr_top = levels_top + LEVEL_HEIGHT + GAP;
    const double active_top = lr_top + LEVEL_HEIGHT + GAP;
    // Without steering the panels start at 84 and 288 and end at 458; the steering panel starts at
    // 492 and moves the end to 662.
    const double panels_bottom = (steering.empty() ? lr_top : active_top) + LEVEL_HEIGHT;
    const double lanes_top = panels_bottom + GAP + 8.0;
    // A lane takes 84 + 8 + 56 = 148 units and a gap of 34. Two sources without steering therefore
    // run from 500 to 864, the last gap included.
    const double bottom = lanes_top + static_cast<double>(n_sources) * (lane_h + GAP);
    // A stereo file decoded as it is has no probes: no listener to show, and
    // the time axis comes straight under the panels.
    const bool listener = !probes.empty();
    // Takes back the gap that follows the last lane and leaves 6 units. In the example of two
    // sources the strip starts at 836, the axis lies at 854 and the picture is 922 high.
    const double strip_top = bottom - GAP + 6;
    const double axis_y = listener ? strip_top + LISTENER_HEIGHT : panels_bottom;
    const double height = axis_y + 68.0;
    // Times outside the render are held at the edges, so that nothing leaves the frame. In a
    // render of 10 s, 2.5 s lies at 90 + 910 / 4 = 317.5.
    auto x_of = [&](double t) { return LEFT + plot_w * std::clamp(t / duration, 0.0, 1.0); };

    Svg svg;
    svg.o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(WIDTH) << "\" height=\"" << num(height)
          << "\" viewBox=\"0 0 " << num(WIDTH) << " " << num(height) << "\" font-family=\"DejaVu Sans, Arial, sans-serif\">\n";
    // An SVG has no background of its own, so this must come first, under everything else.
    svg.rect(0, 0, WIDTH, height, "#ffffff");
    svg.text(LEFT, 28, title, "start", 17, "bold");
    const std::string shown = n_sources > 0     ? " and where each source was, as the module reports it"
                              : !steering.empty() ? " and where the active decoder steered"
                                                  : "";
    svg.text(LEFT, 46, "Levels of the passive decode (RMS per " + whole(window_ms) + " ms)" + shown, "start", 12,
             "normal", "#555");

    // Time grid: a line per tick through every panel, labelled at the bottom.
    double tick = 1.0;
    while (duration / tick > 16.0) tick *= 2.0;
    while (duration / tick < 4.0 && tick > 0.1) tick /= 2.0;

    // The tick is doubled or halved from 1 s: 100 s gives 8 s, with lines from 0 to 96. The 1e-9
    // still admits a line at the very end when the duration came out a hair short. time_labels()
    // steps in the same way, so each label stands under its line.
    auto time_grid = [&](double top, double h) {
        for (double t = 0.0; t <= duration + 1e-9; t += tick) {
            svg.line(x_of(t), top, x_of(t), top + h, "#e3e3e3");
        }
    };
    auto frame = [&](double top, double h) { svg.rect(LEFT, top, plot_w, h, "none", "#888"); };
    auto time_labels = [&](double y) {
        for (double t = 0.0; t <= duration + 1e-9; t += tick) {
            // whole() would not do here, as short renders have ticks of a fraction of a second,
            // such as 0.25.
            std::ostringstream s;
            s << t;
            svg.text(x_of(t), y + 14, s.str(), "middle", 11, "normal", "#444");
        }
    };

    // ---- level panels
    auto y_in = [&](double top, double db) {
        // Maps 0 dBFS to the panel's top and the floor to its bottom: -30 dB gives 0.5, that is 85
        // units down. Louder than 0 dBFS is held at the top, and the minus infinity of silence
        // goes to the floor.
        const double v = std::isfinite(db) ? std::clamp(db, FLOOR_DB, 0.0) : FLOOR_DB;
        return top + LEVEL_HEIGHT * (v / FLOOR_DB);
    };
    // Draws one panel with two curves; `a` and `b` pick from a window's levels the value each
    // curve shows, so that both passive panels share this code. The grid goes down before the
    // curves and the frame after them.
    auto level_panel = [&](double top, const std::string& heading, const char* name_a, const char* label_a,
                           const char* colour_a, const std::function<double(const Levels&)>& a, const char* name_b,
                           const char* label_b, const char* colour_b, const std::function<double(const Levels&)>& b) {
        svg.text(LEFT, top - 8, heading, "start", 13, "bold");
        time_grid(top, LEVEL_HEIGHT);
        auto y_of = [&](double db) {
            const double v = std::isfinite(db) ? std::clamp(db, FLOOR_DB, 0.0) : FLOOR_DB;
            return top + LEVEL_HEIGHT * (v / FLOOR_DB);
        };
        for (double db = 0.0; db >= FLOOR_DB - 1e-9; db -= 10.0) {
            svg.line(LEFT, y_of(db), LEFT + plot_w, y_of(db), "#eeeeee");
            svg.text(LEFT - 6, y_of(db) + 4, whole(db), "end", 11, "normal", "#444");
        }
        // Written directly because text() takes no transform. The text is moved first and then
        // turned about that point, so that it reads upwards, centred on the panel's height.
        svg.o << "<text transform=\"translate(" << num(LEFT - 52) << "," << num(top + LEVEL_HEIGHT / 2)
              << ") rotate(-90)\" text-anchor=\"middle\" font-size=\"12\" fill=\"#222\">level (dBFS)</text>\n";
        std::vector<std::pair<double, double>> pa, pb;
        std::vector<bool> present;
        for (const Window& w : windows) {
            // A level belongs to the whole window, so its point sits at the window's middle.
            const double x = x_of((w.start + w.end) / 2.0);
            pa.emplace_back(x, y_of(a(w.levels)));
            pb.emplace_back(x, y_of(b(w.levels)));
            present.push_back(true);
        }
        // The second curve goes down first, so that where the two coincide the first one's colour
        // is seen.
        svg.curve(pb, present, colour_b, 1.6);
        svg.curve(pa, present, colour_a, 1.6);
        frame(top, LEVEL_HEIGHT);
        // Legend.
        const double lx = LEFT + plot_w + 16;
        svg.line(lx, top + 14, lx + 22, top + 14, colour_a, 3);
        svg.text(lx + 28, top + 18, name_a, "start", 12, "bold");
        svg.text(lx + 28, top + 33, label_a, "start", 11, "normal", "#555");
        svg.line(lx, top + 56, lx + 22, top + 56, colour_b, 3);
        svg.text(lx + 28, top + 60, name_b, "start", 12, "bold");
        svg.text(lx + 28, top + 75, label_b, "start", 11, "normal", "#555");
        svg.text(lx, top + LEVEL_HEIGHT - 4, "silence at the floor", "start", 10, "normal", "#777");
    };
    level_panel(
        levels_top, "Front against surround", "C  front", "(L + R) / 2", "#1f77b4",
        [](const Levels& l) { return l.centre; }, "S  surround", "(L - R) / 2", "#d62728",
        [](const Levels& l) { return l.surround; });
    level_panel(
        lr_top, "Left against right", "L  left", "left channel", "#2ca02c", [](const Levels& l) { return l.left; },
        "R  right", "right channel", "#9467bd", [](const Levels& l) { return l.right; });

    // ---- where the active decoder steered, beside the passive levels above
    if (!steering.empty()) {
        svg.text(LEFT, active_top - 8, "Active decode: where it steered (RMS of its C, S, L and R)", "start", 13,
                 "bold");
        time_grid(active_top, LEVEL_HEIGHT);
        for (double db = 0.0; db >= FLOOR_DB - 1e-9; db -= 10.0) {
            svg.line(LEFT, y_in(active_top, db), LEFT + plot_w, y_in(active_top, db), "#eeeeee");
            svg.text(LEFT - 6, y_in(active_top, db) + 4, whole(db), "end", 11, "normal", "#444");
        }
        svg.o << "<text transform=\"translate(" << num(LEFT - 52) << "," << num(active_top + LEVEL_HEIGHT / 2)
              << ") rotate(-90)\" text-anchor=\"middle\" font-size=\"12\" fill=\"#222\">level (dBFS)</text>\n";
        // One row per curve, with a pointer to the member it shows, so that a single loop draws
        // all four. The colours are those of C, S, L and R in the panels above, and the dashes set
        // left and right apart from front and back, which share this panel.
        const struct {
            const char* name;
            const char* colour;
            double Steering::*level;
            const char* dash;
        } curves[] = {{"front", "#1f77b4", &Steering::front, nullptr},
                      {"back", "#d62728", &Steering::back, nullptr},
                      {"left", "#2ca02c", &Steering::left, "6,3"},
                      {"right", "#9467bd", &Steering::right, "6,3"}};
        const double lx = LEFT + plot_w + 16;
        for (size_t c = 0; c < 4; ++c) {
            std::vector<std::pair<double, double>> pts;
            std::vector<bool> present;
            for (const Steering& w : steering) {
                // Member access and indexing bind tighter than .*, so this reads the pointer
                // curves[c].level and then applies it to `w`.
                pts.emplace_back(x_of((w.start + w.end) / 2.0), y_in(active_top, w.*curves[c].level));
                present.push_back(true);
            }
            svg.curve(pts, present, curves[c].colour, 1.6, curves[c].dash);
            const double ly = active_top + 14 + 20.0 * static_cast<double>(c);
            svg.line(lx, ly, lx + 22, ly, curves[c].colour, 3, curves[c].dash);
            svg.text(lx + 28, ly + 4, curves[c].name, "start", 12, "bold");
        }
        frame(active_top, LEVEL_HEIGHT);
    }

    // ---- source lanes
    for (size_t s = 0; s < n_sources; ++s) {
        const char* colour = PALETTE[s % (sizeof(PALETTE) / sizeof(PALETTE[0]))];
        const double top = lanes_top + static_cast<double>(s) * (lane_h + GAP);
        const double dist_top = top + AZIMUTH_HEIGHT + 8.0;
        svg.text(LEFT, top - 8, rendered.source_names[s], "start", 13, "bold", colour);

        // Where the source plays, and how far its distances reach.
        std::vector<std::pair<double, bool>> playing;
        double max_seen = 0.0;
        double max_distance = 0.0;
        for (const Probe& p : probes) {
            // A probe may list fewer sources than there are names; such a probe is passed over for
            // this source, here and when the curves are built.
            if (s >= p.sources.size()) continue;
            const SourceProbe& sp = p.sources[s];
            const bool on = sp.status == SAMPLE_PLAYING;
            playing.emplace_back(p.time, on);
            if (on) max_seen = std::max(max_seen, sp.distance);
            // Taken from probes in which the source is not playing too, unlike max_seen, so this
            // may be larger than anything drawn.
            max_distance = std::max(max_distance, sp.max_distance);
        }
        // The scale holds the distances the source had while it played; its
        // maximum distance is drawn only where that lies on the scale.
        const Scale scale = nice_scale(max_seen * 1.05);
        const double dist_scale = scale.top;
        for (size_t i = 0; i < playing.size(); ++i) {
            if (!playing[i].second) continue;
            const double t0 = playing[i].first;
            // A state holds until the next probe, and the last one until the end of the render.
            // The shading comes before the grid and the curves so that it lies beneath them.
            const double t1 = i + 1 < playing.size() ? playing[i + 1].first : duration;
            svg.rect(x_of(t0), top, x_of(t1) - x_of(t0), AZIMUTH_HEIGHT, colour, "none", 0.07);
            svg.rect(x_of(t0), dist_top, x_of(t1) - x_of(t0), DISTANCE_HEIGHT, colour, "none", 0.07);
        }
        time_grid(top, AZIMUTH_HEIGHT);
        time_grid(dist_top, DISTANCE_HEIGHT);

        // Azimuth lane.
        // A little room beyond +-180 so that a source straight behind stays visible.
        auto az_y = [&](double az) { return top + 4.0 + (AZIMUTH_HEIGHT - 8.0) * (1.0 - (az + 180.0) / 360.0); };
        const struct {
            double az;
            const char* label;
        } marks[] = {{180, "behind 180"}, {90, "right 90"}, {0, "ahead 0"}, {-90, "left -90"}, {-180, "behind -180"}};
        for (const auto& m : marks) {
            svg.line(LEFT, az_y(m.az), LEFT + plot_w, az_y(m.az), m.az == 0 ? "#cfcfcf" : "#eeeeee");
            svg.text(LEFT - 6, az_y(m.az) + 4, m.label, "end", 10, "normal", "#444");
        }
        // Distance lane.
        auto d_y = [&](double d) { return dist_top + DISTANCE_HEIGHT * (1.0 - std::clamp(d / dist_scale, 0.0, 1.0)); };
        // Each tick is multiplied out from k rather than added up, so that rounding errors do not
        // gather, and the 1e-9 keeps the topmost one.
        for (int k = 0; k * scale.step <= scale.top + 1e-9; ++k) {
            const double d = k * scale.step;
            svg.line(LEFT, d_y(d), LEFT + plot_w, d_y(d), "#eeeeee");
            // Written directly for its class attribute, which text() cannot give.
            svg.o << "<text class=\"distance-tick\" x=\"" << num(LEFT - 6) << "\" y=\"" << num(d_y(d) + 4)
                  << "\" text-anchor=\"end\" font-size=\"10\" fill=\"#444\">" << distance_label(d) << "</text>\n";
        }
        if (max_distance > 0.0 && max_distance <= scale.top) {
            svg.line(LEFT, d_y(max_distance), LEFT + plot_w, d_y(max_distance), "#b00020", 1.0, "5,4");
            svg.text(LEFT + plot_w - 4, d_y(max_distance) - 3, "max " + distance_label(max_distance), "end", 10,
                     "normal", "#b00020");
        }

        std::vector<std::pair<double, double>> az_pts, d_pts;
        // d_in and d_out are two masks over the same d_pts. While the source plays exactly one of
        // them holds at each probe, and otherwise neither does, so the two curves drawn from them
        // never share a point.
        std::vector<bool> az_on, d_in, d_out;
        double previous_az = 0.0;
        bool previous_on = false;
        for (const Probe& p : probes) {
            if (s >= p.sources.size()) continue;
            const SourceProbe& sp = p.sources[s];
            const bool on = sp.status == SAMPLE_PLAYING;
            const double x = x_of(p.time);
            // Break the azimuth curve where it wraps round behind the listener.
            if (on && previous_on && std::fabs(sp.azimuth - previous_az) > 180.0) {
                // This point only carries the break: its mask is false, so its height of 0 is
                // never drawn. From 170 to -170 the difference is 340, and without the break a
                // line would cross the whole lane though the source moved only 20 degrees.
                az_pts.emplace_back(x, 0.0);
                az_on.push_back(false);
            }
            az_pts.emplace_back(x, az_y(sp.azimuth));
            az_on.push_back(on);
            previous_az = sp.azimuth;
            previous_on = on;
            d_pts.emplace_back(x, d_y(sp.distance));
            // A source exactly at its maximum distance still counts as within it.
            const bool beyond = sp.distance > sp.max_distance;
            d_in.push_back(on && !beyond);
            d_out.push_back(on && beyond);
        }
        svg.curve(az_pts, az_on, colour, 2.0);
        svg.curve(d_pts, d_out, "#9a9a9a", 2.0, "3,3");
        svg.curve(d_pts, d_in, colour, 2.0);
        svg.rect(LEFT, top, plot_w, AZIMUTH_HEIGHT, "none", "#888");
        svg.rect(LEFT, dist_top, plot_w, DISTANCE_HEIGHT, "none", "#888");

        const double lx = LEFT + plot_w + 16;
        svg.text(lx, top + 14, "azimuth (degrees)", "start", 11, "bold");
        svg.text(lx, top + 29, "0 ahead, +90 right", "start", 10, "normal", "#555");
        svg.rect(lx, top + 40, 22, 10, colour, "none", 0.15);
        svg.text(lx + 28, top + 49, "playing", "start", 10, "normal", "#555");
        svg.text(lx, dist_top + 12, "distance (units)", "start", 11, "bold");
        svg.line(lx, dist_top + 26, lx + 22, dist_top + 26, "#9a9a9a", 2, "3,3");
        svg.text(lx + 28, dist_top + 30, "beyond max: silent", "start", 10, "normal", "#555");
        // The counterpart of the dashed line above: a maximum beyond the scale has no place in the
        // lane, so it is told in words.
        if (max_distance > scale.top) {
            svg.text(lx, dist_top + 46, "max " + distance_label(max_distance) + ": above the scale", "start", 10,
                     "normal", "#b00020");
        }
    }
    // ---- the listener's moves and turns, along the time axis
    if (listener) {
        svg.text(LEFT - 6, strip_top + 10, "listener", "end", 10, "bold", "#444");
        time_grid(strip_top, LISTENER_HEIGHT);
    }
    // `changed` is asked about an earlier and a later probe. `kind` becomes part of a class name
    // and is not escaped. With fewer than two probes there is no pair to compare and nothing is
    // drawn.
    auto mark = [&](const char* kind, const char* colour, double y, double h, auto changed) {
        // Shades each stretch between two probes over which the listener changed.
        for (size_t i = 1; i < probes.size(); ++i) {
            if (!changed(probes[i - 1], probes[i])) continue;
            // Neighbouring changes are joined into one rectangle: if the listener changed between
            // probes 3 and 4, 4 and 5, and 5 and 6, then i is 4, j reaches 6 and the rectangle
            // runs from probe 3 to probe 6. The search then goes on with the pair 6 and 7.
            size_t j = i;
            while (j + 1 < probes.size() && changed(probes[j], probes[j + 1])) ++j;
            const double x0 = x_of(probes[i - 1].time);
            // At least 2 units wide, or a brief change in a long render would be too thin to see.
            const double x1 = std::max(x_of(probes[j].time), x0 + 2.0);
            // data-from and data-to give the stretch's times in seconds, which the rounded
            // coordinates cannot.
            svg.o << "<rect class=\"listener-" << kind << "\" data-from=\"" << probes[i - 1].time << "\" data-to=\""
                  << probes[j].time << "\" x=\"" << num(x0) << "\" y=\"" << num(y)
                  << "\" width=\"" << num(x1 - x0) << "\" height=\"" << num(h) << "\" fill=\"" << colour << "\"/>\n";
            i = j;
        }
    };
    // Compares axis by axis, not by the length of the difference: one axis off by more than `by`
    // is enough.
    auto apart = [](const Vec3d& a, const Vec3d& b, double by) {
        return std::fabs(a.x - b.x) > by || std::fabs(a.y - b.y) > by || std::fabs(a.z - b.z) > by;
    };
    // Moves take the upper half of the strip and turns the lower, 8 units each, so that both show
    // when they happen together. The tolerance keeps rounding noise from counting as a change.
    mark("move", "#555555", strip_top + 1, LISTENER_HEIGHT / 2 - 1, [&](const Probe& a, const Probe& b) {
        return apart(a.listener_position, b.listener_position, 1e-6);
    });
    mark("turn", "#e6ab02", strip_top + LISTENER_HEIGHT / 2, LISTENER_HEIGHT / 2 - 1, [&](const Probe& a, const Probe& b) {
        return apart(a.listener_face, b.listener_face, 1e-6);
    });
    if (listener) {
        svg.rect(LEFT, strip_top, plot_w, LISTENER_HEIGHT, "none", "#888");
        const double lx = LEFT + plot_w + 16;
        svg.rect(lx, strip_top + 5, 22, 8, "#555555");
        svg.text(lx + 28, strip_top + 13, "moves", "start", 10, "normal", "#555");
        svg.rect(lx + 70, strip_top + 5, 22, 8, "#e6ab02");
        svg.text(lx + 98, strip_top + 13, "turns", "start", 10, "normal", "#555");
    }
    // The labels and the axis title hang from axis_y, within the 68 units that the height adds
    // below it.
    time_labels(axis_y + 2);
    svg.text(LEFT + plot_w / 2, axis_y + 32, "time (s)", "middle", 12);
    svg.o << "</svg>\n";
    return svg.o.str();
}

} // namespace render
