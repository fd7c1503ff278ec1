/*
 * Turns a finished render and its windows into a text report, a JSON document and a one-line level
 * warning. The text and JSON reports share one switch: a non-empty info.input means a plain stereo
 * file was decoded, so scene, provider, source and host-count parts are left out. Both take levels
 * and source probes from the same windows; the text form first reduces each probe to a short place
 * string and chooses its layout from the widths of those strings, while JSON keeps the values as
 * separate fields. The functions keep no state between calls.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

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

// `fmt` must hold exactly one conversion for a double. Results longer than 63 characters are cut
// by snprintf, not overrun.
std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), fmt, v);
    return buf;
}

// Every result is at least six characters wide, so silence (-inf) and missing values (NaN) hold
// their place in a row just as numbers do.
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
    // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them
    // alone; all other bytes start a character. "é" is two bytes and counts as one column.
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
    // Counts bytes, not columns, which is enough for the ASCII numbers it is given here.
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

// A playing source at distance 12 and azimuth 90 gives "12 @  +90", with "*" added only when
// strictly beyond its maximum distance. Free, done and unknown states all become "-", which
// text_report also uses as the mark for "nothing to list"; changing it here means changing it
// there.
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

std::string text_report(const Rendered& rendered, const std::vector<Window>& windows, const ReportInfo& info) {
    std::string out;
    // Length comes from the samples actually present, not from the scene's planned duration.
    const double duration = static_cast<double>(rendered.frames()) / rendered.rate;
    const bool listened = !info.input.empty();
    if (listened) {
        out += "input    " + info.input + ": " + format("%.1f", duration) + " s at " + std::to_string(rendered.rate) +
               " Hz, stereo\n\n";
    } else {
        out += "scene    " + info.scene + ": " + format("%.1f", duration) + " s at " + std::to_string(rendered.rate) +
               " Hz, " + std::to_string(rendered.source_names.size()) + " source" +
               (rendered.source_names.size() == 1 ? "" : "s") + (info.live ? ", played live" : "") + "\n";
        out += "provider " + info.provider + " (\"" + rendered.provider_name + "\", version " +
               version_text(rendered.provider_version) + ")\n\n";
    }

    out += "Passive decode, RMS level in dBFS per " + format("%.0f", REPORT_WINDOW) +
           " s: C = (L+R)/2 front, S = (L-R)/2 surround.\n";
    if (!rendered.source_names.empty()) {
        out += "Sources: distance @ azimuth (units, degrees: 0 ahead, +90 right, 180 behind);\n"
               "         * beyond its maximum distance.\n";
    }
    const size_t count = rendered.source_names.size();
    // Each source's place in each window, worked out once: the widths, the
    // table and the paragraphs all show it.
    std::vector<std::vector<std::string>> places(count);
    for (size_t s = 0; s < count; ++s) {
        places[s].reserve(windows.size());
        // A window may carry fewer source probes than there are names; the gap is filled with "-"
        // so that places[s][i] exists for every source and window.
        for (const Window& w : windows) places[s].push_back(s < w.sources.size() ? where_text(w.sources[s]) : "-");
    }
    // Each source's column as wide as its name or its widest entry.
    std::vector<size_t> width(count, 1);
    // The host's clipping and underruns, which a file has none of.
    std::string head = listened ? "  time (s)      L      R      C      S    C/S"
                                : "  time (s)      L      R      C      S    C/S  clip  under";
    // The two extra columns are the " |" divider, which is drawn only when there are sources.
    size_t table_width = head.size() + (count > 0 ? 2 : 0);
    for (size_t s = 0; s < count; ++s) {
        width[s] = std::max(width[s], columns(rendered.source_names[s]));
        for (const std::string& at : places[s]) width[s] = std::max(width[s], columns(at));
        table_width += 2 + width[s];
    }
    // With host counts the fixed part is 58 columns, plus 2 for the divider. Four sources 13
    // columns wide add 4 * 15 and reach exactly 120, so the table is kept; a fifth makes 135 and
    // switches to the list. Without sources the fixed part always fits, so neither source columns
    // nor a list appear.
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
    out += head + "\n" + rule + "\n";
    for (size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        std::string line = left_pad(format("%.0f", w.start), 5) + "-" + pad(format("%.0f", w.end), 4) + db(w.levels.left) +
                           " " + db(w.levels.right) + " " + db(w.levels.centre) + " " + db(w.levels.surround) + " " +
                           ratio(w.levels.centre_over_surround());
        // These two fields follow the "clip" and "under" headings, which are likewise dropped for
        // a decoded file.
        if (!listened) line += left_pad(std::to_string(w.clipped_samples), 6) + left_pad(std::to_string(w.underruns), 7);
        if (table && count > 0) {
            line += " |";
            for (size_t s = 0; s < count; ++s) {
                line += "  " + pad(places[s][i], width[s]);
            }
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    if (!table) {
        // One paragraph per source: where it was in each second it played,
        // seconds in a row where it stayed put given as one span.
        out += "\nWhere each source was, per second in which it played or was stopped:\n";
        for (size_t s = 0; s < count; ++s) {
            out += "  " + rendered.source_names[s] + "\n";
            std::string line;
            // Collects entries in `line` and writes it out once the next one would not fit; the
            // last line is left for the code after the loop. Entries are padded to 18 columns so
            // that they line up. With the indent of 4 and gaps of 2, four such entries take 82
            // columns and a fifth would need 102, so four go on a line.
            auto add = [&](double from, double to, const std::string& at) {
                const std::string entry = pad(format("%.0f", from) + "-" + format("%.0f", to) + ": " + at, 18);
                if (!line.empty() && 4 + columns(line) + 2 + columns(entry) > LIST_WIDTH) {
                    while (!line.empty() && line.back() == ' ') line.pop_back();
                    out += "    " + line + "\n";
                    line.clear();
                }
                line += (line.empty() ? "" : "  ") + entry;
            };
            // Joins neighbouring windows whose place text is identical: three one-second windows
            // from 0 that all read "12 @  +90" become "0-3: 12 @  +90". The comparison uses the
            // rounded text, so movement too small to change it does not split a span. j starts
            // past i, so each pass moves on by at least one window.
            for (size_t i = 0; i < windows.size();) {
                const std::string& at = places[s][i];
                size_t j = i + 1;
                while (j < windows.size() && places[s][j] == at) ++j;
                // Idle stretches are not listed, but they still end a span, so a source that
                // pauses and resumes in the same place gets two entries.
                if (at != "-") add(windows[i].start, windows[j - 1].end, at);
                i = j;
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            // `line` is empty here only if no entry was added at all, since add() always leaves
            // its latest entry in it.
            out += "    " + (line.empty() ? std::string("(silent throughout)") : line) + "\n";
        }
    }
    if (!info.steering.empty()) {
        // Beside the passive levels above, per the same windows.
        out += "\nActive decode (what --decode and --headphones got): where it steered, RMS in dBFS of its\n"
               "C front, S back, L left and R right; F/B is front against back.\n";
        out += "  span (s)  front   back   left  right    F/B\n";
        out += "--------------------------------------------\n";
        for (const Steering& a : info.steering) {
            // Levels are in dB, so the ratio is a difference: front -12 and back -30 give +18.0.
            // When both are infinite there is no meaningful ratio, and NaN makes ratio() print
            // "-"; when one is, the result is an infinity signed towards the other side.
            const double fb = std::isinf(a.front) && std::isinf(a.back) ? std::nan("")
                              : std::isinf(a.back)                      ? INFINITY
                              : std::isinf(a.front)                     ? -INFINITY
                                                                        : a.front - a.back;
            out += left_pad(format("%.0f", a.start), 5) + "-" + pad(format("%.0f", a.end), 4) + db(a.front) + " " +
                   db(a.back) + " " + db(a.left) + " " + db(a.right) + " " + ratio(fb) + "\n";
        }
    }
    out += "\n";
    if (!listened) {
        out += "clipping  " + std::to_string(rendered.clipped_samples) + " clipped samples\n";
        out += "limiter   " + std::to_string(rendered.limited_frames) + " limited frames\n";
        out += "underruns " + std::to_string(rendered.underruns) + " (gaps: a host stream that ran dry and went on)\n";
    }
    // Speed is audio time over wall time: 60 s rendered in 1.5 s is "40x". A zero render time
    // gives 0 instead of dividing by it. Live playback prints "live", as its speed is set by the
    // clock.
    const double rtf = rendered.render_seconds > 0.0 ? duration / rendered.render_seconds : 0.0;
    out += std::string(listened ? "decode    " : "render    ") + format("%.1f", duration) + " s of audio in " + seconds_text(rendered.render_seconds) + " (" +
           (info.live ? std::string("live") : format(rtf >= 10 ? "%.0f" : "%.1f", rtf) + "x real time") + ")\n";
    if (info.peak_memory > 0) {
        out += "memory    " + format("%.1f", static_cast<double>(info.peak_memory) / (1024.0 * 1024.0)) + " MiB at most\n";
    }
    for (const auto& [what, path] : info.files) {
        out += "wrote     " + path + "  (" + what + ")\n";
    }
    return out;
}

std::string json_report(const Rendered& rendered, const std::vector<Window>& windows, const ReportInfo& info) {
    using nlohmann::json;
    // JSON has no infinity or NaN, so those become null; other values are rounded to two decimals,
    // -12.3456 to -12.35. A silent level of -inf therefore reads as null.
    auto number = [](double v) -> json {
        if (std::isfinite(v)) return std::round(v * 100.0) / 100.0;
        return nullptr;
    };
    const double duration = static_cast<double>(rendered.frames()) / rendered.rate;
    const bool listened = !info.input.empty();
    json j;
    if (listened) {
        j["input"] = info.input;
    } else {
        j["scene"] = info.scene;
        j["provider"] = {{"path", info.provider}, {"name", rendered.provider_name}, {"version", rendered.provider_version}};
    }
    j["duration"] = duration;
    j["rate"] = rendered.rate;
    if (!listened) j["live"] = info.live;
    j["window"] = REPORT_WINDOW;
    if (!listened) j["sources"] = rendered.source_names;
    j["decode_mode"] = info.decode_mode;
    json ws = json::array();
    for (size_t index = 0; index < windows.size(); ++index) {
        const Window& w = windows[index];
        json jw;
        jw["start"] = w.start;
        jw["end"] = w.end;
        jw["levels"] = {{"L", number(w.levels.left)},
                        {"R", number(w.levels.right)},
                        {"C", number(w.levels.centre)},
                        {"S", number(w.levels.surround)}};
        const double cs = w.levels.centre_over_surround();
        // Unlike the levels, an infinite ratio keeps its sign as the string "+inf" or "-inf".
        // Readers must accept a number, a string or null (for NaN) under this key.
        jw["C/S"] = std::isinf(cs) ? json(cs > 0 ? "+inf" : "-inf") : number(cs);
        if (!listened) {
            jw["clipped_samples"] = w.clipped_samples;
            jw["underruns"] = w.underruns;
            jw["active_samples"] = w.active_samples;
        }
        // Steering is matched to windows by index, not by time, so both lists must use the same
        // window length and start. Windows past the end of the steering list get no "active" key,
        // which is also the case throughout a passive decode.
        if (index < info.steering.size()) {
            // Where the active decoder steered in this window.
            const Steering& a = info.steering[index];
            jw["active"] = {{"front", number(a.front)},
                            {"back", number(a.back)},
                            {"left", number(a.left)},
                            {"right", number(a.right)}};
        }
        json src = json::array();
        // Stops at the shorter of the two lists, so a probe without a name is never written and no
        // missing probe is read.
        for (size_t s = 0; s < w.sources.size() && s < rendered.source_names.size(); ++s) {
            const SourceProbe& sp = w.sources[s];
            // nlohmann turns a braced list into an object when every element is a pair starting
            // with a string, so this becomes an object, while "velocity", a list of plain values,
            // stays an array in x, y, z order.
            src.push_back({{"name", rendered.source_names[s]},
                           {"status", status_word(sp.status)},
                           {"distance", number(sp.distance)},
                           {"azimuth", number(sp.azimuth)},
                           {"max_distance", number(sp.max_distance)},
                           {"beyond_max_distance", sp.distance > sp.max_distance},
                           {"velocity", {number(sp.velocity.x), number(sp.velocity.y), number(sp.velocity.z)}},
                           {"volume", sp.volume},
                           {"playback_rate", sp.playback_rate},
                           {"offset", std::round(sp.offset * 1000.0) / 1000.0},
                           {"loop_count", sp.loop_count},
                           {"reverb",
                            {{"Effect volume", number(sp.effect_volume)},
                             {"Reflect time", number(sp.reflect_time)},
                             {"Decay time", number(sp.decay_time)}}}});
        }
        if (!listened) jw["sources"] = std::move(src);
        ws.push_back(std::move(jw));
    }
    j["windows"] = std::move(ws);
    if (!listened) {
        j["clipped_samples"] = rendered.clipped_samples;
        j["limited_frames"] = rendered.limited_frames;
        j["underruns"] = rendered.underruns;
    }
    j["render_seconds"] = std::round(rendered.render_seconds * 1000.0) / 1000.0;
    // Null, rather than the text report's 0, stands for a speed that cannot be worked out.
    j["real_time_factor"] = rendered.render_seconds > 0.0 ? number(duration / rendered.render_seconds) : json(nullptr);
    j["peak_memory_bytes"] = info.peak_memory;
    json files = json::object();
    // Keyed by what was written, so if two entries share a `what`, the later path replaces the
    // earlier one; the text report lists both.
    for (const auto& [what, path] : info.files) files[what] = path;
    j["files"] = std::move(files);
    // Paths are bytes on Linux; JSON holds Unicode text only.
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// The totals decide whether there is a warning; the windows only help to say where. One limited
// frame and three clipped samples read "the limiter turned 1 frame down and 3 samples clipped",
// followed by the worst span if one is found.
std::string level_warning(uint64_t clipped, uint64_t limited, const std::vector<Window>& windows) {
    if (clipped == 0 && limited == 0) return {};
    std::string what;
    if (limited > 0) what = "the limiter turned " + std::to_string(limited) + " frame" + (limited == 1 ? "" : "s") + " down";
    if (clipped > 0) {
        const Window* worst = nullptr;
        for (const Window& w : windows) {
            // The strict comparison keeps the earliest window on a tie. `worst` stays null if no
            // window recorded a clip, even though the total is above zero, and the span is then
            // left out.
            if (w.clipped_samples > 0 && (!worst || w.clipped_samples > worst->clipped_samples)) worst = &w;
        }
        if (!what.empty()) what += " and ";
        what += std::to_string(clipped) + " sample" + (clipped == 1 ? "" : "s") + " clipped";
        if (worst) what += " (most in " + format("%.0f", worst->start) + "-" + format("%.0f", worst->end) + " s)";
    }
    return "z3d-render: warning: the mix went over full scale: " + what +
           "; turn some sources down or give them more distance\n";
}

} // namespace render
