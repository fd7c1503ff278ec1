// The levels and the sources' places measured per time window while a render
// is made.
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "square_sums.h"
#include "z3d_surround.h"

namespace render {

namespace {

double to_db(double mean_square) {
    return mean_square > 0.0 ? 10.0 * std::log10(mean_square) : -std::numeric_limits<double>::infinity();
}

} // namespace

// An infinite level stands for silence. Both being silent must be tested first, or the next test
// would report that only C sounds.
double Levels::centre_over_surround() const {
    if (std::isinf(centre) && std::isinf(surround)) return std::numeric_limits<double>::quiet_NaN();
    if (std::isinf(surround)) return std::numeric_limits<double>::infinity();
    if (std::isinf(centre)) return -std::numeric_limits<double>::infinity();
    return centre - surround;
}

namespace {

// The levels of such sums over `count` frames: L and R on the full scale
// of 32768, C and S as half sums.
Levels levels_of(const int64_t sums[4], uint64_t count) {
    // C and S are halves of the sums L + R and L - R, so their squares are divided by 4 more. With
    // L = R = 16384 in every frame, left, right and centre all come to 0.25, about -6.02 dB, and
    // surround is silent.
    constexpr double FULL = 32768.0 * 32768.0;
    // A window that took no frames divides by 1, and its zero sums read as silence.
    const double n = count > 0 ? static_cast<double>(count) : 1.0;
    Levels out;
    out.left = to_db(static_cast<double>(sums[0]) / FULL / n);
    out.right = to_db(static_cast<double>(sums[1]) / FULL / n);
    out.centre = to_db(static_cast<double>(sums[2]) / (4.0 * FULL) / n);
    out.surround = to_db(static_cast<double>(sums[3]) / (4.0 * FULL) / n);
    return out;
}

} // namespace

Levels measure(const std::vector<int16_t>& stereo, size_t first, size_t count) {
    const size_t frames = stereo.size() / 2;
    first = std::min(first, frames);
    // Clamping against what is left after `first` avoids the sum first + count, which could
    // overflow. Of 100 frames, a request for 50 from frame 90 measures 10.
    count = std::min(count, frames - first);
    int64_t sums[4] = {};
    add_square_sums(stereo.data() + 2 * first, count, sums);
    return levels_of(sums, count);
}

// With frames_ at 0, open_next() refuses every window, so unusable settings make finish() return
// an empty list.
Analyser::Analyser(int32_t rate, uint64_t frames, double seconds)
    : rate_(rate), frames_(frames), seconds_(seconds), duration_(rate > 0 ? static_cast<double>(frames) / rate : 0.0) {
    if (rate <= 0 || !(seconds > 0.0)) frames_ = 0; // NaN would never end the windows
}

bool Analyser::open_next() {
    if (frames_ == 0) return false;
    // Each start is worked from the index, not by adding to the last one, so rounding errors do
    // not pile up. A render of 2.5 s in windows of 1 s gives 0 to 1, 1 to 2 and 2 to 2.5.
    const double start = static_cast<double>(next_index_) * seconds_;
    // The margin keeps a start that lies just short of the end through rounding from opening a
    // sliver of a window.
    if (start >= duration_ - 1e-9) return false;
    ++next_index_;
    Open o;
    o.window.start = start;
    o.window.end = std::min(duration_, start + seconds_);
    o.first = static_cast<uint64_t>(std::llround(o.window.start * rate_));
    o.last = std::min(frames_, static_cast<uint64_t>(std::llround(o.window.end * rate_)));
    // Probes so far lie at or before the start.
    if (!kept_.empty()) o.before = o.middle = o.after = &kept_.back();
    open_.push_back(std::move(o));
    return true;
}

void Analyser::add_audio(const int16_t* interleaved, size_t frames) {
    Analyser* const self = this;
    add_audio_to({&self, 1}, interleaved, frames);
}

// Cuts the audio at the windows' edges and sums each stretch once for all analysers. With windows
// of 1000 and 1500 frames, a first buffer of 1800 is summed as 0 to 1000, 1000 to 1500 and 1500 to
// 1800.
void Analyser::add_audio_to(std::span<Analyser* const> analysers, const int16_t* interleaved, size_t frames) {
    if (analysers.empty()) return;
    const uint64_t from = analysers.front()->frame_;
    const uint64_t to = from + frames;
    for (Analyser* a : analysers) {
        if (a->frame_ != from) throw std::logic_error("analysers fed together must have seen the same audio");
        // The windows must reach the buffer's end before it is cut, since next_edge() sees only
        // open ones. open_next() ends the loop when the render has no more.
        while ((a->open_.empty() || a->open_.back().last < to) && a->open_next()) {
        }
    }
    for (uint64_t at = from; at < to;) {
        uint64_t next = to;
        // Every edge returned lies after `at`, so the loop always moves on. Audio past the last
        // window has no edge and is summed to the end in one go, with no window to take it.
        for (const Analyser* a : analysers) next = std::min(next, a->next_edge(at));
        int64_t sums[4] = {};
        add_square_sums(interleaved + 2 * (at - from), static_cast<size_t>(next - at), sums);
        for (Analyser* a : analysers) a->add_sums(at, next, sums);
        at = next;
    }
    for (Analyser* a : analysers) a->frame_ = to;
}

uint64_t Analyser::next_edge(uint64_t at) const {
    uint64_t edge = UINT64_MAX;
    // Windows lie in order of time, so going from the newest back, the first that ends by `at`
    // ends the search.
    for (auto o = open_.rbegin(); o != open_.rend() && o->last > at; ++o) {
        edge = std::min(edge, o->first > at ? o->first : o->last);
    }
    return edge;
}

void Analyser::add_sums(uint64_t from, uint64_t to, const int64_t sums[4]) {
    for (auto o = open_.rbegin(); o != open_.rend() && o->last > from; ++o) {
        if (o->first > from || o->last < to) continue;
        for (int k = 0; k < 4; ++k) o->sums[k] += sums[k];
        o->counted += to - from;
    }
}

// The number below which this window needs no probe; add_probe() takes the least over the open
// windows before it drops any.
uint64_t Analyser::Open::oldest() const {
    if (!before) return 0; // opened before any probe: all are newer
    return first_playing ? std::min(before->number, first_playing->number) : before->number;
}

void Analyser::add_probe(const Probe& probe) {
    const double t = probe.time;
    // Windows that start at or before this probe open first, with what was
    // probed before it.
    while (static_cast<double>(next_index_) * seconds_ <= t + 1e-9 && open_next()) {
    }
    if (spare_.empty()) {
        // Windows hold pointers into kept_. A deque leaves its other elements in place when one is
        // added at the back or removed at the front; a vector could move them.
        kept_.push_back({probe, probes_});
    } else {
        kept_.push_back({std::move(spare_.back()), probes_});
        spare_.pop_back();
        // Assigning to a recycled probe lets its source list reuse the storage it already has.
        kept_.back().probe = probe;
    }
    ++probes_;
    const Kept* const p = &kept_.back();
    const std::vector<SourceProbe>& sources = p->probe.sources;
    for (Open& o : open_) {
        const Window& w = o.window;
        const double middle = (w.start + w.end) / 2.0;
        // Probes come in order of time, so overwriting leaves the last one at or before each of
        // the three moments.
        if (t <= w.start + 1e-9) o.before = p;
        if (t <= middle + 1e-9) o.middle = p;
        if (t <= w.end + 1e-9) o.after = p;
        // A window holds its start but not its end here. With windows of 1 s, a probe at 1.0 s is
        // `after` for the first window, yet its playing sources count only for the second.
        if (t < w.start - 1e-9 || t >= w.end - 1e-9) continue;
        // Each source as probed nearest the middle, preferring a moment
        // when it plays, so that a sound playing in part of the window shows.
        if (o.best.size() < sources.size()) {
            o.best.resize(sources.size(), -1.0);
            o.playing.resize(sources.size(), nullptr);
        }
        const double off = std::fabs(t - middle);
        for (size_t s = 0; s < sources.size(); ++s) {
            if (sources[s].status != SAMPLE_PLAYING) continue;
            // At equal distances the earlier probe stays: in a window from 0 to 1 s, one at 0.25 s
            // is kept over one at 0.75 s.
            if (o.best[s] < 0.0 || off < o.best[s]) {
                o.best[s] = off;
                o.playing[s] = p;
                if (!o.first_playing) o.first_playing = p;
            }
        }
    }
    // A window closes only when all its audio has been summed and a probe has come from beyond its
    // end, as until then a later probe could still become its `after`.
    while (!open_.empty() && open_.front().last <= frame_ && t > open_.front().window.end + 1e-9) {
        const Kept* after = open_.front().after;
        close_front(after ? after->probe.clipped_samples : 0, after ? after->probe.underruns : 0);
    }
    // Drop the probes before those the open windows may point at; the
    // newest stays for the windows still to open.
    uint64_t oldest = probes_ - 1;
    for (const Open& o : open_) oldest = std::min(oldest, o.oldest());
    // This comes after the closing above, which still reads the probes it points at.
    while (kept_.size() > 1 && kept_.front().number < oldest) {
        spare_.push_back(std::move(kept_.front().probe));
        kept_.pop_front();
    }
}

// Clips and underruns are running totals in the probes, so a window gets the difference: 12 before
// and 15 after make 3. A total that went down gives 0 instead of wrapping round.
void Analyser::close_front(uint64_t clipped_after, uint64_t underruns_after) {
    Open& o = open_.front();
    Window& w = o.window;
    w.levels = levels_of(o.sums, o.counted);
    const uint64_t clipped_before = o.before ? o.before->probe.clipped_samples : 0;
    const uint64_t underruns_before = o.before ? o.before->probe.underruns : 0;
    w.clipped_samples = clipped_after >= clipped_before ? clipped_after - clipped_before : 0;
    w.underruns = underruns_after >= underruns_before ? underruns_after - underruns_before : 0;
    if (o.middle) {
        w.sources = o.middle->probe.sources;
        w.active_samples = o.middle->probe.active_samples;
        for (size_t s = 0; s < w.sources.size() && s < o.best.size(); ++s) {
            // A source that never played in the window keeps its state from the middle probe.
            if (o.best[s] >= 0.0) w.sources[s] = o.playing[s]->probe.sources[s];
        }
    }
    done_.push_back(std::move(w));
    // This destroys the window that `o` and `w` refer to, so it must stay last.
    open_.pop_front();
}

std::vector<Window> Analyser::finish(uint64_t clipped_samples, uint64_t underruns) {
    while (open_next()) {
    }
    while (!open_.empty()) {
        const Open& o = open_.front();
        // The window at the render's end takes the final totals, which include what happened after
        // the last probe. Earlier ones use their own `after`.
        const bool at_end = o.window.end >= duration_ - 1e-9;
        const Kept* after = o.after;
        close_front(at_end ? clipped_samples : after ? after->probe.clipped_samples : 0,
                    at_end ? underruns : after ? after->probe.underruns : 0);
    }
    // The windows are moved out, so this is to be called once, after all audio and probes.
    return std::move(done_);
}

AudioReceiver Analyser::audio_receiver() {
    return [this](const int16_t* interleaved, size_t frames) { add_audio(interleaved, frames); };
}

AudioReceiver Analyser::audio_receiver(std::vector<Analyser*> analysers) {
    // The list is copied into the receiver but the analysers are not, so they must outlive it.
    return [analysers = std::move(analysers)](const int16_t* interleaved, size_t frames) {
        add_audio_to(analysers, interleaved, frames);
    };
}

ProbeReceiver Analyser::probe_receiver() {
    return [this](const Probe& p) { add_probe(p); };
}

} // namespace render
