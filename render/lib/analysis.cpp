/*
 * Turns a finished render into a row of time windows. analyse() cuts the frames, has measure()
 * take the levels of each piece from the samples, and fills in the rest from the probes taken
 * during the render. The probes' clip and underrun counts run from the start, so a window gets the
 * difference between two of them. The probes must be in time order, since the search stops at the
 * first one that is too late.
 */
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "z3d_surround.h"

namespace render {

namespace {

double to_db(double mean_square) {
    return mean_square > 0.0 ? 10.0 * std::log10(mean_square) : -std::numeric_limits<double>::infinity();
}

// The last probe taken at or before `time` (probes are in time order).
const Probe* probe_at(const std::vector<Probe>& probes, double time) {
    // Stays null when the first probe comes after `time`; callers then count from zero or leave
    // the sources empty.
    const Probe* found = nullptr;
    for (const Probe& p : probes) {
        if (p.time > time + 1e-9) break;
        found = &p;
    }
    return found;
}

} // namespace

// Silence is -infinity on either side, so the cases where one or both are silent are settled
// before the subtraction.
double Levels::centre_over_surround() const {
    if (std::isinf(centre) && std::isinf(surround)) return std::numeric_limits<double>::quiet_NaN();
    if (std::isinf(surround)) return std::numeric_limits<double>::infinity();
    if (std::isinf(centre)) return -std::numeric_limits<double>::infinity();
    return centre - surround;
}

Levels measure(const std::vector<int16_t>& stereo, size_t first, size_t count) {
    const size_t frames = stereo.size() / 2;
    // `first` is clamped before `count`, so that frames - first cannot wrap below zero.
    first = std::min(first, frames);
    count = std::min(count, frames - first);
    double l2 = 0.0, r2 = 0.0, c2 = 0.0, s2 = 0.0;
    for (size_t i = first; i < first + count; ++i) {
        // Division by 32768 puts samples in -1 to just under 1. With left and right both at 16384,
        // l, r and c are 0.5 and s is 0: centre about -6 dB, surround -infinity.
        const double l = stereo[2 * i] / 32768.0;
        const double r = stereo[2 * i + 1] / 32768.0;
        const double c = (l + r) / 2.0;
        const double s = (l - r) / 2.0;
        l2 += l * l;
        r2 += r * r;
        c2 += c * c;
        s2 += s * s;
    }
    Levels out;
    // An empty range divides zero sums by 1 and so comes out as silence rather than NaN.
    const double n = count > 0 ? static_cast<double>(count) : 1.0;
    out.left = to_db(l2 / n);
    out.right = to_db(r2 / n);
    out.centre = to_db(c2 / n);
    out.surround = to_db(s2 / n);
    return out;
}

std::vector<Window> analyse(const Rendered& rendered, double seconds) {
    std::vector<Window> windows;
    const size_t frames = rendered.frames();
    const double rate = rendered.rate;
    const double duration = static_cast<double>(frames) / rate;
    if (frames == 0 || !(seconds > 0.0)) return windows; // NaN would never end the loop
    for (size_t k = 0;; ++k) {
        // Multiplied out rather than summed up, so that rounding errors do not pile up over many
        // windows. For 2.5 s cut by 1 s the starts are 0, 1 and 2, and the last window ends at
        // 2.5.
        const double start = static_cast<double>(k) * seconds;
        // The tolerance keeps a rounding error from adding a sliver of a window at the end.
        if (start >= duration - 1e-9) break;
        Window w;
        w.start = start;
        w.end = std::min(duration, start + seconds);
        const size_t first = static_cast<size_t>(std::llround(w.start * rate));
        const size_t last = std::min(frames, static_cast<size_t>(std::llround(w.end * rate)));
        w.levels = measure(rendered.stereo, first, last > first ? last - first : 0);

        const Probe* before = probe_at(rendered.probes, w.start);
        const bool at_end = w.end >= duration - 1e-9;
        const Probe* after = probe_at(rendered.probes, w.end);
        const uint64_t clipped_before = before ? before->clipped_samples : 0;
        const uint64_t underruns_before = before ? before->underruns : 0;
        // The last window ends with the render's own totals, which also hold what happened after
        // the last probe.
        const uint64_t clipped_after = at_end ? rendered.clipped_samples : after ? after->clipped_samples : 0;
        const uint64_t underruns_after = at_end ? rendered.underruns : after ? after->underruns : 0;
        // The counts are unsigned, so a difference that would be negative is given as 0.
        w.clipped_samples = clipped_after >= clipped_before ? clipped_after - clipped_before : 0;
        w.underruns = underruns_after >= underruns_before ? underruns_after - underruns_before : 0;

        // Each source as probed nearest the middle, preferring a moment when
        // it plays, so that a sound playing in part of the window shows.
        const double middle_time = (w.start + w.end) / 2.0;
        if (const Probe* middle = probe_at(rendered.probes, middle_time)) {
            w.sources = middle->sources;
            w.active_samples = middle->active_samples;
            for (size_t s = 0; s < w.sources.size(); ++s) {
                double best = -1.0;
                for (const Probe& p : rendered.probes) {
                    // A probe on the boundary belongs to the window that starts there. Probes may
                    // also list fewer sources than the middle one.
                    if (p.time < w.start - 1e-9 || p.time >= w.end - 1e-9 || s >= p.sources.size()) continue;
                    if (p.sources[s].status != SAMPLE_PLAYING) continue;
                    const double off = std::fabs(p.time - middle_time);
                    // The strict comparison keeps the earlier of two probes equally far from the
                    // middle. A source that plays in none of them keeps its state from the middle
                    // probe.
                    if (best < 0.0 || off < best) {
                        best = off;
                        w.sources[s] = p.sources[s];
                    }
                }
            }
        }
        windows.push_back(std::move(w));
    }
    return windows;
}

} // namespace render
