// The progress bar or time counter a render shows on a terminal.
#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace render {

namespace {

constexpr int BAR_WIDTH = 20;
// The bar waits this long: a short render shows none.
constexpr double QUIET_SECONDS = 1.0;

} // namespace

std::string clock_text(double seconds) {
    // Tenths, rounded down so the counter never shows more than was played.
    const long long tenths = std::isfinite(seconds) && seconds > 0.0 ? static_cast<long long>(std::min(seconds, 1e9) * 10.0) : 0;
    const long long s = tenths / 10;
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof(buf), "%lld:%02lld:%02lld.%lld", s / 3600, s / 60 % 60, s % 60, tenths % 10);
    } else {
        std::snprintf(buf, sizeof(buf), "%02lld:%02lld.%lld", s / 60, s % 60, tenths % 10);
    }
    return buf;
}

std::string progress_line(double done, double total, double elapsed) {
    // Nothing to do is all done; an unknown amount done is none yet.
    const double fraction = !(total > 0.0) ? 1.0 : std::isfinite(done) ? std::clamp(done / total, 0.0, 1.0) : 0.0;
    const int filled = static_cast<int>(fraction * BAR_WIDTH);
    char pct[8];
    std::snprintf(pct, sizeof(pct), "%3d%%", static_cast<int>(fraction * 100.0));
    std::string line = "rendering [" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(BAR_WIDTH - filled), ' ') + "] " + pct;
    const bool timed = std::isfinite(elapsed) && elapsed > 0.0;
    line += "  elapsed " + clock_text(timed ? elapsed : 0.0);
    // The pace so far, carried over what is left; unknown before any audio.
    const bool paced = timed && fraction > 0.0;
    line += "  left " + (paced ? clock_text(elapsed * (1.0 - fraction) / fraction) : std::string("--:--.-"));
    if (paced && total > 0.0) {
        const double speed = fraction * total / elapsed;
        char buf[32];
        std::snprintf(buf, sizeof(buf), speed >= 10.0 ? "  %.0fx" : "  %.1fx", std::min(speed, 1e9));
        line += buf;
    }
    return line;
}

double Progress::steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Progress::Progress(std::ostream& err, double total_seconds, bool live, bool shown, Clock clock)
    : err_(err), total_(total_seconds), live_(live), shown_(shown), clock_(std::move(clock)), start_(clock_()) {}

void Progress::update(double seconds_done) {
    if (!shown_) return;
    if (live_) {
        err_ << "\r" << clock_text(seconds_done) << " / " << clock_text(total_) << std::flush;
        drawn_ = true;
        return;
    }
    const double elapsed = clock_() - start_;
    const bool complete = !(total_ > 0.0) || seconds_done >= total_;
    if (!drawn_ && (elapsed < QUIET_SECONDS || complete)) return;
    // Cleared to the end: the line may have been longer before.
    err_ << "\r" << progress_line(seconds_done, total_, elapsed) << "\033[K" << std::flush;
    drawn_ = true;
}

void Progress::finish() {
    if (drawn_) err_ << "\r\033[K" << std::flush;
    drawn_ = false;
}

} // namespace render
