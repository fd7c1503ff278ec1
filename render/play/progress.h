// What a render shows on a terminal while it runs: for an offline render
// that takes a while, a bar with the time spent, the time left and the
// speed; for live playback, a time counter. Nothing when not shown (standard
// error is no terminal, or --quiet).
#ifndef Z3D_RENDER_PROGRESS_H
#define Z3D_RENDER_PROGRESS_H

#include <functional>
#include <ostream>
#include <string>

namespace render {

class Progress {
public:
    // Seconds on a steady clock; a test gives a clock of its own.
    using Clock = std::function<double()>;
    static double steady_seconds();

    // `live`: a counter "00:12.3 / 01:00.0" from the start; else a bar once
    // the render has taken a second. `shown` false: nothing is written.
    Progress(std::ostream& err, double total_seconds, bool live, bool shown, Clock clock = steady_seconds);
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
    Clock clock_;
    double start_;
};

// The offline progress line: the bar and its percentage, the wall-clock
// time taken and the time left at this pace, and the speed against real
// time ("12.5x"). `done` and `total` are seconds of audio, `elapsed` seconds
// of wall clock.
std::string progress_line(double done, double total, double elapsed);

// m:ss.d as mm:ss.d, or h:mm:ss.d past an hour.
std::string clock_text(double seconds);

} // namespace render

#endif // Z3D_RENDER_PROGRESS_H
