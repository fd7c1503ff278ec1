// The report of a render as text or JSON, written as it is made.
#include "report.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fixed_decimals.h"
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

// Whole numbers and tenths, as printf's "%.0f" and "%.1f" write them.
std::string whole(double v) { return fixed(v, {0}); }
std::string tenths(double v) { return fixed(v, {1}); }

// A level in dB in six columns; `signed_` for a ratio, with its sign.
void append_db(std::string& out, double v, bool signed_ = false) {
    if (std::isnan(v)) {
        out += "     -";
    } else if (std::isinf(v)) {
        out += v < 0 ? "  -inf" : "  +inf";
    } else {
        append_fixed(out, v, {1, 6, signed_});
    }
}

// Columns a UTF-8 text takes on a terminal, one per character.
size_t columns(std::string_view s) {
    size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Pads to `width` columns; never cuts.
void append_padded(std::string& out, std::string_view s, size_t width) {
    out += s;
    const size_t used = columns(s);
    if (used < width) out.append(width - used, ' ');
}

std::string pad(std::string s, size_t width) {
    const size_t used = columns(s);
    return used >= width ? s : s + std::string(width - used, ' ');
}

void append_left_padded(std::string& out, std::string_view s, size_t width) {
    if (s.size() < width) out.append(width - s.size(), ' ');
    out += s;
}

void append_number(std::string& out, uint64_t n, size_t width) {
    char buf[24];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, n);
    append_left_padded(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), width);
}

void trim_right(std::string& s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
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

// Where a source was, in ASCII: as many columns as bytes.
std::string where_text(const SourceProbe& sp) {
    if (sp.status == SAMPLE_STOPPED) return "stopped";
    if (sp.status != SAMPLE_PLAYING) return "-";
    std::string s;
    append_fixed(s, sp.distance, {0});
    s += " @";
    append_fixed(s, sp.azimuth, {0, 5, true});
    if (sp.distance > sp.max_distance) s += "*";
    return s;
}

std::string seconds_text(double s) {
    return fixed(s, {s < 10.0 ? 2 : 1}) + " s";
}

// The text as it is made, handed to the stream a stretch at a time: a long
// render's report needs no more memory than that.
class TextOut {
public:
    explicit TextOut(std::ostream& out) : out_(out) { text_.reserve(2 * STRETCH); }
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;
    // What to append to; the stream takes it once it has grown.
    std::string& text() {
        if (text_.size() >= STRETCH) flush();
        return text_;
    }
    void flush() {
        out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
        text_.clear();
    }

private:
    static constexpr size_t STRETCH = 1 << 16;
    std::ostream& out_;
    std::string text_;
};

} // namespace

void write_text_report(std::ostream& stream, const Rendered& rendered, const std::vector<Window>& windows,
                       const ReportInfo& info) {
    TextOut out(stream);
    const double duration = static_cast<double>(rendered.frames()) / rendered.rate;
    const bool listened = !info.input.empty();
    if (listened) {
        out.text() += "input    " + info.input + ": " + tenths(duration) + " s at " + std::to_string(rendered.rate) +
                      " Hz, stereo\n\n";
    } else {
        out.text() += "scene    " + info.scene + ": " + tenths(duration) + " s at " + std::to_string(rendered.rate) +
                      " Hz, " + std::to_string(rendered.source_names.size()) + " source" +
                      (rendered.source_names.size() == 1 ? "" : "s") + (info.live ? ", played live" : "") + "\n";
        out.text() += "provider " + info.provider + " (\"" + rendered.provider_name + "\", version " +
                      version_text(rendered.provider_version) + ")\n\n";
    }

    out.text() += "Passive decode, RMS level in dBFS per " + whole(REPORT_WINDOW) +
                  " s: C = (L+R)/2 front, S = (L-R)/2 surround.\n";
    if (!rendered.source_names.empty()) {
        out.text() += "Sources: distance @ azimuth (units, degrees: 0 ahead, +90 right, 180 behind);\n"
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
    // Each window's span, as the table and the paragraphs write it.
    std::vector<std::string> starts, ends;
    starts.reserve(windows.size());
    ends.reserve(windows.size());
    for (const Window& w : windows) {
        starts.push_back(whole(w.start));
        ends.push_back(whole(w.end));
    }
    // Each source's column as wide as its name or its widest entry.
    std::vector<size_t> width(count, 1);
    // The host's clipping and underruns, which a file has none of.
    std::string head = listened ? "  time (s)      L      R      C      S    C/S"
                                : "  time (s)      L      R      C      S    C/S  clip  under";
    size_t table_width = head.size() + (count > 0 ? 2 : 0);
    for (size_t s = 0; s < count; ++s) {
        width[s] = std::max(width[s], columns(rendered.source_names[s]));
        for (const std::string& at : places[s]) width[s] = std::max(width[s], at.size());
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
    trim_right(head);
    out.text() += head + "\n" + rule + "\n";
    for (size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        std::string& line = out.text();
        const size_t line_start = line.size();
        append_left_padded(line, starts[i], 5);
        line += '-';
        append_padded(line, ends[i], 4);
        append_db(line, w.levels.left);
        line += ' ';
        append_db(line, w.levels.right);
        line += ' ';
        append_db(line, w.levels.centre);
        line += ' ';
        append_db(line, w.levels.surround);
        line += ' ';
        append_db(line, w.levels.centre_over_surround(), true);
        if (!listened) {
            append_number(line, w.clipped_samples, 6);
            append_number(line, w.underruns, 7);
        }
        if (table && count > 0) {
            line += " |";
            for (size_t s = 0; s < count; ++s) {
                line += "  ";
                append_padded(line, places[s][i], width[s]);
            }
        }
        while (line.size() > line_start && line.back() == ' ') line.pop_back();
        line += '\n';
    }
    if (!table) {
        // One paragraph per source: where it was in each second it played,
        // seconds in a row where it stayed put given as one span.
        out.text() += "\nWhere each source was, per second in which it played or was stopped:\n";
        constexpr size_t ENTRY_WIDTH = 18;
        std::string entry;
        for (size_t s = 0; s < count; ++s) {
            std::string& text = out.text();
            text += "  " + rendered.source_names[s] + "\n";
            // The line being filled: from `line_start` in the text, `used`
            // columns wide once trailing spaces are trimmed.
            text += "    ";
            size_t line_start = text.size();
            size_t used = 0;
            for (size_t i = 0; i < windows.size();) {
                const std::string& at = places[s][i];
                size_t j = i + 1;
                while (j < windows.size() && places[s][j] == at) ++j;
                if (at != "-") {
                    entry.clear();
                    entry += starts[i];
                    entry += '-';
                    entry += ends[j - 1];
                    entry += ": ";
                    entry += at;
                    const size_t entry_columns = std::max(ENTRY_WIDTH, entry.size()); // ASCII
                    if (used > 0 && 4 + used + 2 + entry_columns > LIST_WIDTH) {
                        while (text.size() > line_start && text.back() == ' ') text.pop_back();
                        text += "\n    ";
                        line_start = text.size();
                        used = 0;
                    }
                    if (used > 0) {
                        text += "  ";
                        used += 2;
                    }
                    text += entry;
                    text.append(entry_columns - entry.size(), ' ');
                    used += entry_columns;
                }
                i = j;
            }
            while (text.size() > line_start && text.back() == ' ') text.pop_back();
            if (used == 0) text += "(silent throughout)";
            text += '\n';
        }
    }
    if (!info.steering.empty()) {
        // Beside the passive levels above, per the same windows.
        out.text() += "\nActive decode (what --decode and --headphones got): where it steered, RMS in dBFS of its\n"
                      "C front, S back, L left and R right; F/B is front against back.\n";
        out.text() += "  span (s)  front   back   left  right    F/B\n";
        out.text() += "--------------------------------------------\n";
        for (const Steering& a : info.steering) {
            const double fb = std::isinf(a.front) && std::isinf(a.back) ? std::nan("")
                              : std::isinf(a.back)                      ? INFINITY
                              : std::isinf(a.front)                     ? -INFINITY
                                                                        : a.front - a.back;
            std::string& line = out.text();
            append_left_padded(line, whole(a.start), 5);
            line += '-';
            append_padded(line, whole(a.end), 4);
            append_db(line, a.front);
            line += ' ';
            append_db(line, a.back);
            line += ' ';
            append_db(line, a.left);
            line += ' ';
            append_db(line, a.right);
            line += ' ';
            append_db(line, fb, true);
            line += '\n';
        }
    }
    out.text() += "\n";
    if (!listened) {
        out.text() += "clipping  " + std::to_string(rendered.clipped_samples) + " clipped samples\n";
        out.text() += "limiter   " + std::to_string(rendered.limited_frames) + " limited frames\n";
        out.text() += "underruns " + std::to_string(rendered.underruns) + " (gaps: a host stream that ran dry and went on)\n";
    }
    const double rtf = rendered.render_seconds > 0.0 ? duration / rendered.render_seconds : 0.0;
    out.text() += std::string(listened ? "decode    " : "render    ") + tenths(duration) + " s of audio in " +
                  seconds_text(rendered.render_seconds) + " (" +
                  (info.live ? std::string("live") : (rtf >= 10 ? whole(rtf) : tenths(rtf)) + "x real time") + ")" +
                  (info.hrtf_seconds ? ", after " + seconds_text(*info.hrtf_seconds) + " loading the HRTF set" : "") +
                  "\n";
    // Measured now, with everything else made.
    if (const uint64_t peak = info.peak_memory ? info.peak_memory() : 0; peak > 0) {
        out.text() += "memory    " + tenths(static_cast<double>(peak) / (1024.0 * 1024.0)) + " MiB at most\n";
    }
    for (const std::string& warning : info.warnings) {
        // Wrapped at the lists' width, its lines after the first indented.
        std::string line = "warning  ";
        std::istringstream words(warning);
        for (std::string word; words >> word;) {
            if (columns(line) > 10 && columns(line) + 1 + columns(word) > LIST_WIDTH) {
                out.text() += line + "\n";
                line = "         ";
            }
            line += " " + word;
        }
        out.text() += line + "\n";
    }
    for (const auto& [what, path] : info.files) {
        out.text() += "wrote     " + (path == "-" ? std::string("standard output") : path) + "  (" + what + ")\n";
    }
    out.flush();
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
        if (worst) what += " (most in " + whole(worst->start) + "-" + whole(worst->end) + " s)";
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
