/*
 * Shows progress on one terminal line, redrawn in place after a carriage return: a clock for live
 * playback, a bar for an offline render. Nothing is drawn unless standard error is a terminal, and
 * finish() wipes only a line that was drawn.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace render {

std::string clock_text(double seconds) {
    // Tenths, rounded down so the counter never shows more than was played.
    const long long tenths = std::isfinite(seconds) && seconds > 0.0 ? static_cast<long long>(std::min(seconds, 1e9) * 10.0) : 0;
    const long long s = tenths / 10;
    char buf[32];
    // Hours appear only when needed: 3725.48 s gives "1:02:05.4".
    if (s >= 3600) {
        std::snprintf(buf, sizeof(buf), "%lld:%02lld:%02lld.%lld", s / 3600, s / 60 % 60, s % 60, tenths % 10);
    } else {
        std::snprintf(buf, sizeof(buf), "%02lld:%02lld.%lld", s / 60, s % 60, tenths % 10);
    }
    return buf;
}

Progress::Progress(std::ostream& err, double total_seconds, bool live)
    : err_(err), total_(total_seconds), live_(live), shown_(::isatty(STDERR_FILENO) != 0) {}

void Progress::update(double seconds_done) {
    if (!shown_) return;
    if (live_) {
        err_ << "\r" << clock_text(seconds_done) << " / " << clock_text(total_) << std::flush;
        drawn_ = true;
        return;
    }
    // A total of zero counts as complete, which also avoids dividing by it.
    const double fraction = total_ > 0.0 ? std::clamp(seconds_done / total_, 0.0, 1.0) : 1.0;
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    // A render done within a second never shows a bar; one already drawn keeps updating to the
    // end.
    if (!drawn_ && (elapsed < std::chrono::seconds(1) || fraction >= 1.0)) return;
    constexpr int WIDTH = 40;
    const int filled = static_cast<int>(fraction * WIDTH);
    char pct[8];
    std::snprintf(pct, sizeof(pct), "%3d%%", static_cast<int>(fraction * 100.0));
    err_ << "\rrendering [" << std::string(filled, '#') << std::string(WIDTH - filled, ' ') << "] " << pct << std::flush;
    drawn_ = true;
}

void Progress::finish() {
    // Returns to the line's start and erases to its end.
    if (drawn_) err_ << "\r\033[K" << std::flush;
    drawn_ = false;
}

} // namespace render
