// What a render shows on a terminal while it runs: a bar for an offline
// render that takes a while, a time counter for live playback. Nothing when
// standard error is not a terminal.
#ifndef Z3D_RENDER_PROGRESS_H
#define Z3D_RENDER_PROGRESS_H

#include <chrono>
#include <ostream>
#include <string>

namespace render {

class Progress {
public:
    // `live`: a counter "00:12.3 / 01:00.0" from the start; else a bar once
    // the render has taken a second.
    Progress(std::ostream& err, double total_seconds, bool live);
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(double seconds_done);
    // Clears the line.
    void finish();

private:
    std::ostream& err_;
    double total_;
    bool live_;
    bool shown_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// m:ss.d as mm:ss.d, or h:mm:ss.d past an hour.
std::string clock_text(double seconds);

} // namespace render

#endif // Z3D_RENDER_PROGRESS_H
