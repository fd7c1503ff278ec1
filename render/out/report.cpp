// The report of a render as text or JSON, written as it is made.
#include "report.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "provider_info.h"
#include "z3d_surround.h"

namespace render {

namespace {

// The widest line of the table of windows with a column per source; longer
// names or more sources give a list per source instead, so that nothing is
// cut.
constexpr size_t TABLE_WIDTH = 120;
// The per-source list wraps at this width.
constexpr size_t LIST_WIDTH = 100;

std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), fmt, v);
    return buf;
}

std::string db(double v) {
    if (std::isnan(v)) return "     -";
    if (std::isinf(v)) return v < 0 ? "  -inf" : "  +inf";
    return format("%6.1f", v);
}

std::string ratio(double v) {
    if (std::isnan(v)) return "     -";
    if (std::isinf(v)) return v < 0 ? "  -inf" : "  +inf";
    return format("%+6.1f", v);
}

// Columns a UTF-8 text takes on a terminal, one per character.
size_t columns(const std::string& s) {
    size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Pads to `width` columns; never cuts.
std::string pad(std::string s, size_t width) {
    const size_t used = columns(s);
    return used >= width ? s : s + std::string(width - used, ' ');
}

std::string left_pad(std::string s, size_t width) {
    if (s.size() >= width) return s;
    return std::string(width - s.size(), ' ') + s;
}

std::string status_word(int32_t status) {
    switch (status) {
    case SAMPLE_FREE: return "free";
    case SAMPLE_DONE: return "done";
    case SAMPLE_PLAYING: return "playing";
    case SAMPLE_STOPPED: return "stopped";
    default: return "status " + std::to_string(status);
    }
}

std::string where_text(const SourceProbe& sp) {
    if (sp.status == SAMPLE_STOPPED) return "stopped";
    if (sp.status != SAMPLE_PLAYING) return "-";
    std::string s = format("%.0f", sp.distance) + " @" + left_pad(format("%+.0f", sp.azimuth), 5);
    if (sp.distance > sp.max_distance) s += "*";
    return s;
}

std::string seconds_text(double s) {
    if (s < 10.0) return format("%.2f s", s);
    return format("%.1f s", s);
}

} // namespace

void write_text_report(std::ostream& out, const Rendered& rendered, const std::vector<Window>& windows,
                       const ReportInfo& info) {
    const double duration = static_cast<double>(rendered.frames()) / rendered.rate;
    const bool listened = !info.input.empty();
    if (listened) {
        out << "input    " + info.input + ": " + format("%.1f", duration) + " s at " + std::to_string(rendered.rate) +
                   " Hz, stereo\n\n";
    } else {
        out << "scene    " + info.scene + ": " + format("%.1f", duration) + " s at " + std::to_string(rendered.rate) +
                   " Hz, " + std::to_string(rendered.source_names.size()) + " source" +
                   (rendered.source_names.size() == 1 ? "" : "s") + (info.live ? ", played live" : "") + "\n";
        out << "provider " + info.provider + " (\"" + rendered.provider_name + "\", version " +
                   version_text(rendered.provider_version) + ")\n\n";
    }

    out << "Passive decode, RMS level in dBFS per " + format("%.0f", REPORT_WINDOW) +
           " s: C = (L+R)/2 front, S = (L-R)/2 surround.\n";
    if (!rendered.source_names.empty()) {
        out << "Sources: distance @ azimuth (units, degrees: 0 ahead, +90 right, 180 behind);\n"
               "         * beyond its maximum distance.\n";
    }
    const size_t count = rendered.source_names.size();
    // Each source's place in each window, worked out once: the widths, the
    // table and the paragraphs all show it.
    std::vector<std::vector<std::string>> places(count);
    for (size_t s = 0; s < count; ++s) {
        places[s].reserve(windows.size());
        for (const Window& w : windows) places[s].push_back(s < w.sources.size() ? where_text(w.sources[s]) : "-");
    }
    // Each source's column as wide as its name or its widest entry.
    std::vector<size_t> width(count, 1);
    // The host's clipping and underruns, which a file has none of.
    std::string head = listened ? "  time (s)      L      R      C      S    C/S"
                                : "  time (s)      L      R      C      S    C/S  clip  under";
    size_t table_width = head.size() + (count > 0 ? 2 : 0);
    for (size_t s = 0; s < count; ++s) {
        width[s] = std::max(width[s], columns(rendered.source_names[s]));
        for (const std::string& at : places[s]) width[s] = std::max(width[s], columns(at));
        table_width += 2 + width[s];
    }
    const bool table = table_width <= TABLE_WIDTH;
    std::string rule(head.size(), '-');
    if (table && count > 0) {
        head += " |";
        rule += "-+";
        for (size_t s = 0; s < count; ++s) {
            head += "  " + pad(rendered.source_names[s], width[s]);
            rule += std::string(width[s] + 2, '-');
        }
    }
    while (!head.empty() && head.back() == ' ') head.pop_back();
    out << head + "\n" + rule + "\n";
    for (size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        std::string line = left_pad(format("%.0f", w.start), 5) + "-" + pad(format("%.0f", w.end), 4) + db(w.levels.left) +
                           " " + db(w.levels.right) + " " + db(w.levels.centre) + " " + db(w.levels.surround) + " " +
                           ratio(w.levels.centre_over_surround());
        if (!listened) line += left_pad(std::to_string(w.clipped_samples), 6) + left_pad(std::to_string(w.underruns), 7);
        if (table && count > 0) {
            line += " |";
            for (size_t s = 0; s < count; ++s) {
                line += "  " + pad(places[s][i], width[s]);
            }
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line + "\n";
    }
    if (!table) {
        // One paragraph per source: where it was in each second it played,
        // seconds in a row where it stayed put given as one span.
        out << "\nWhere each source was, per second in which it played or was stopped:\n";
        for (size_t s = 0; s < count; ++s) {
            out << "  " + rendered.source_names[s] + "\n";
            std::string line;
            auto add = [&](double from, double to, const std::string& at) {
                const std::string entry = pad(format("%.0f", from) + "-" + format("%.0f", to) + ": " + at, 18);
                if (!line.empty() && 4 + columns(line) + 2 + columns(entry) > LIST_WIDTH) {
                    while (!line.empty() && line.back() == ' ') line.pop_back();
                    out << "    " + line + "\n";
                    line.clear();
                }
                line += (line.empty() ? "" : "  ") + entry;
            };
            for (size_t i = 0; i < windows.size();) {
                const std::string& at = places[s][i];
                size_t j = i + 1;
                while (j < windows.size() && places[s][j] == at) ++j;
                if (at != "-") add(windows[i].start, windows[j - 1].end, at);
                i = j;
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out << "    " + (line.empty() ? std::string("(silent throughout)") : line) + "\n";
        }
    }
    if (!info.steering.empty()) {
        // Beside the passive levels above, per the same windows.
        out << "\nActive decode (what --decode and --headphones got): where it steered, RMS in dBFS of its\n"
               "C front, S back, L left and R right; F/B is front against back.\n";
        out << "  span (s)  front   back   left  right    F/B\n";
        out << "--------------------------------------------\n";
        for (const Steering& a : info.steering) {
            const double fb = std::isinf(a.front) && std::isinf(a.back) ? std::nan("")
                              : std::isinf(a.back)                      ? INFINITY
                              : std::isinf(a.front)                     ? -INFINITY
                                                                        : a.front - a.back;
            out << left_pad(format("%.0f", a.start), 5) + "-" + pad(format("%.0f", a.end), 4) + db(a.front) + " " +
                   db(a.back) + " " + db(a.left) + " " + db(a.right) + " " + ratio(fb) + "\n";
        }
    }
    out << "\n";
    if (!listened) {
        out << "clipping  " + std::to_string(rendered.clipped_samples) + " clipped samples\n";
        out << "limiter   " + std::to_string(rendered.limited_frames) + " limited frames\n";
        out << "underruns " + std::to_string(rendered.underruns) + " (gaps: a host stream that ran dry and went on)\n";
    }
    const double rtf = rendered.render_seconds > 0.0 ? duration / rendered.render_seconds : 0.0;
    out << std::string(listened ? "decode    " : "render    ") + format("%.1f", duration) + " s of audio in " +
               seconds_text(rendered.render_seconds) + " (" +
               (info.live ? std::string("live") : format(rtf >= 10 ? "%.0f" : "%.1f", rtf) + "x real time") + ")" +
               (info.hrtf_seconds ? ", after " + seconds_text(*info.hrtf_seconds) + " loading the HRTF set" : "") + "\n";
    // Measured now, with everything else made.
    if (const uint64_t peak = info.peak_memory ? info.peak_memory() : 0; peak > 0) {
        out << "memory    " + format("%.1f", static_cast<double>(peak) / (1024.0 * 1024.0)) + " MiB at most\n";
    }
    for (const std::string& warning : info.warnings) {
        // Wrapped at the lists' width, its lines after the first indented.
        std::string line = "warning  ";
        std::istringstream words(warning);
        for (std::string word; words >> word;) {
            if (columns(line) > 10 && columns(line) + 1 + columns(word) > LIST_WIDTH) {
                out << line + "\n";
                line = "         ";
            }
            line += " " + word;
        }
        out << line + "\n";
    }
    for (const auto& [what, path] : info.files) {
        out << "wrote     " + (path == "-" ? std::string("standard output") : path) + "  (" + what + ")\n";
    }
}

namespace {

using ojson = nlohmann::ordered_json;

// A level in dB or a measure, to 0.01; null where it is infinite (a level
// of digital silence) or undefined, never a string.
ojson two_places(double v) {
    if (std::isfinite(v)) return std::round(v * 100.0) / 100.0;
    return nullptr;
}

// A measure to 1/`scale` (unrounded for 0), or null when not finite.
ojson finite(double v, double scale = 0.0) {
    if (!std::isfinite(v)) return nullptr;
    return scale > 0.0 ? std::round(v * scale) / scale : v;
}

// A value as nlohmann prints it with an indent of 2, its lines after the
// first indented `depth` levels further, as where it sits in the report.
// JSON text holds no raw line break inside a string, so every '\n' is one
// of the layout's. Paths are bytes on Linux and JSON holds Unicode text
// only: what is not UTF-8 becomes U+FFFD.
std::string dumped(const ojson& value, int depth) {
    const std::string text = value.dump(2, ' ', false, ojson::error_handler_t::replace);
    const std::string indent(static_cast<size_t>(2 * depth), ' ');
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
    return out;
}

// A window of a render, or of a file (`listened`), which has no host
// counts and no sources.
ojson window_json(const Rendered& rendered, const Window& w, const Steering* steering, bool listened) {
    ojson jw;
    jw["start"] = finite(w.start);
    jw["end"] = finite(w.end);
    jw["levels"] = {{"L", two_places(w.levels.left)},
                    {"R", two_places(w.levels.right)},
                    {"C", two_places(w.levels.centre)},
                    {"S", two_places(w.levels.surround)}};
    // Null when C or S is silent: the levels then tell which way it leans.
    jw["C/S"] = two_places(w.levels.centre_over_surround());
    if (!listened) {
        jw["clipped_samples"] = w.clipped_samples;
        jw["underruns"] = w.underruns;
        jw["active_samples"] = w.active_samples;
    }
    if (steering) {
        // Where the active decoder steered in this window.
        jw["active"] = {{"front", two_places(steering->front)},
                        {"back", two_places(steering->back)},
                        {"left", two_places(steering->left)},
                        {"right", two_places(steering->right)}};
    }
    if (listened) return jw;
    ojson src = ojson::array();
    for (size_t s = 0; s < w.sources.size() && s < rendered.source_names.size(); ++s) {
        const SourceProbe& sp = w.sources[s];
        ojson js;
        js["name"] = rendered.source_names[s];
        js["status"] = status_word(sp.status);
        js["distance"] = two_places(sp.distance);
        js["azimuth"] = two_places(sp.azimuth);
        js["max_distance"] = two_places(sp.max_distance);
        js["beyond_max_distance"] = sp.distance > sp.max_distance;
        js["velocity"] = {two_places(sp.velocity.x), two_places(sp.velocity.y), two_places(sp.velocity.z)};
        js["volume"] = sp.volume;
        js["playback_rate"] = sp.playback_rate;
        js["offset"] = finite(sp.offset, 1000.0);
        js["loop_count"] = sp.loop_count;
        js["reverb"] = {{"Effect volume", two_places(sp.effect_volume)},
                        {"Reflect time", two_places(sp.reflect_time)},
                        {"Decay time", two_places(sp.decay_time)}};
        src.push_back(std::move(js));
    }
    jw["sources"] = std::move(src);
    return jw;
}

// The members of the report's top-level object, one by one.
class TopLevel {
public:
    explicit TopLevel(std::ostream& out) : out_(out) { out_ << "{"; }
    void member(const char* key, const ojson& value) { out_ << name(key) << dumped(value, 1); }
    // Starts an array whose elements follow through element().
    void open_array(const char* key) {
        out_ << name(key) << "[";
        elements_ = 0;
    }
    void element(const ojson& value) { out_ << (elements_++ > 0 ? "," : "") << "\n    " << dumped(value, 2); }
    void close_array() { out_ << (elements_ > 0 ? "\n  ]" : "]"); }
    void close() { out_ << (members_ > 0 ? "\n}\n" : "}\n"); }

private:
    std::string name(const char* key) { return std::string(members_++ > 0 ? "," : "") + "\n  " + ojson(key).dump() + ": "; }

    std::ostream& out_;
    size_t members_ = 0;
    size_t elements_ = 0;
};

} // namespace

// Streamed: a render of many sources over an hour has a report of a
// hundred megabytes, which as one document tree would take several times
// that. Each window is built and written on its own, so the report needs
// no more memory than its largest window.
void write_json_report(std::ostream& out, const Rendered& rendered, const std::vector<Window>& windows,
                       const ReportInfo& info) {
    const double duration = static_cast<double>(rendered.frames()) / rendered.rate;
    const bool listened = !info.input.empty();
    TopLevel top(out);
    top.member("schema", REPORT_SCHEMA);
    if (listened) {
        top.member("input", info.input);
    } else {
        top.member("scene", info.scene);
        top.member("provider",
                   {{"path", info.provider}, {"name", rendered.provider_name}, {"version", rendered.provider_version}});
    }
    top.member("duration", finite(duration));
    top.member("rate", rendered.rate);
    if (!listened) top.member("live", info.live);
    top.member("window", REPORT_WINDOW);
    top.member("decode_mode", info.decode_mode);
    if (!listened) top.member("sources", rendered.source_names);
    top.open_array("windows");
    for (size_t index = 0; index < windows.size(); ++index) {
        const Steering* steering = index < info.steering.size() ? &info.steering[index] : nullptr;
        top.element(window_json(rendered, windows[index], steering, listened));
    }
    top.close_array();
    if (!listened) {
        top.member("clipped_samples", rendered.clipped_samples);
        top.member("limited_frames", rendered.limited_frames);
        top.member("underruns", rendered.underruns);
    }
    top.member("render_seconds", finite(rendered.render_seconds, 1000.0));
    top.member("real_time_factor", rendered.render_seconds > 0.0 ? two_places(duration / rendered.render_seconds) : ojson(nullptr));
    top.member("hrtf_load_seconds", info.hrtf_seconds ? finite(*info.hrtf_seconds, 1000.0) : ojson(nullptr));
    ojson files = ojson::object();
    for (const auto& [what, path] : info.files) files[what] = path;
    top.member("files", files);
    top.member("warnings", info.warnings);
    // Last, with everything else made and written.
    const uint64_t peak = info.peak_memory ? info.peak_memory() : 0;
    top.member("peak_memory_bytes", peak > 0 ? ojson(peak) : ojson(nullptr));
    top.close();
}

std::string text_report(const Rendered& rendered, const std::vector<Window>& windows, const ReportInfo& info) {
    std::ostringstream out;
    write_text_report(out, rendered, windows, info);
    return out.str();
}

std::string json_report(const Rendered& rendered, const std::vector<Window>& windows, const ReportInfo& info) {
    std::ostringstream out;
    write_json_report(out, rendered, windows, info);
    return out.str();
}

std::string level_warning(uint64_t clipped, uint64_t limited, const std::vector<Window>& windows) {
    if (clipped == 0 && limited == 0) return {};
    std::string what;
    if (limited > 0) what = "the limiter turned " + std::to_string(limited) + " frame" + (limited == 1 ? "" : "s") + " down";
    if (clipped > 0) {
        const Window* worst = nullptr;
        for (const Window& w : windows) {
            if (w.clipped_samples > 0 && (!worst || w.clipped_samples > worst->clipped_samples)) worst = &w;
        }
        if (!what.empty()) what += " and ";
        what += std::to_string(clipped) + " sample" + (clipped == 1 ? "" : "s") + " clipped";
        if (worst) what += " (most in " + format("%.0f", worst->start) + "-" + format("%.0f", worst->end) + " s)";
    }
    return "the mix went over full scale: " + what + "; turn some sources down or give them more distance";
}

void write_report(std::ostream& out, bool json, const Rendered& rendered, const std::vector<Window>& windows,
                  const ReportInfo& info) {
    if (json) {
        write_json_report(out, rendered, windows, info);
    } else {
        write_text_report(out, rendered, windows, info);
    }
}

uint64_t peak_memory_bytes() {
    struct rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024u;
}

} // namespace render
