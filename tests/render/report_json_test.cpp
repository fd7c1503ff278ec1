// The JSON report as programs read it: real reports against the schema in
// docs/report.schema.json, the warnings inside it, the report file, and a
// report written as it is made.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "cli.h"
#include "cli_in_process.h"
#include "hrtf.h"
#include "report.h"
#include "scratch_folder.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Three tones at the listener: loud enough for the limiter to act.
const char* const LOUD_SCENE = R"({"duration": 1.0, "sources": [
    {"sound": {"type": "tone", "amplitude": 0.9}}, {"sound": {"type": "tone", "amplitude": 0.9}},
    {"sound": {"type": "tone", "amplitude": 0.9}}]})";
// With no sources the render still succeeds but carries a warning, which is what the silent
// variant below expects.
const char* const SILENT_SCENE = R"({"duration": 1.5, "sources": []})";
// The single tone at amplitude 0.2 renders without a warning. The tests that demand an empty
// standard error without -q depend on that, so louder settings here would break them.
const char* const SHORT_SCENE = R"({"duration": 1.2, "rate": 22050, "sources": [{"name": "beep",
    "sound": {"type": "tone", "frequency": 660, "duration": 1.0, "amplitude": 0.2}, "path": [{"time": 0, "position": [-20, 0, 10]},
    {"time": 1.2, "position": [20, 0, -10]}]}]})";

// Runs the renderer for the tests and keeps what it printed. Each run replaces `out` and `err`, so
// a test must look at them before it runs the next command. Files go into the scratch folder
// `dir`, and commands name them by full path through path() and scene().
class ReportCli : public ScratchFolder {
protected:
    ReportCli() : ScratchFolder("report-json") {}

    // In this process, or, where standard output carries audio, as a child
    // whose standard output and error go to files.
    int run(std::vector<std::string> args) {
        // --listen loads no module.
        if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
            // `args` is this function's own copy, so the options put in front here do not shift
            // the positions in the caller's vector.
            args.insert(args.begin(), {"--provider", Z3D_MODULE_PATH});
        }
        // Only an "-o" directly followed by "-" sends the run to a child; a "-" after
        // --report-file alone would not. Writing the bound as i + 1 < size keeps args[i + 1] in
        // range and also holds for an empty list, where size - 1 would wrap round.
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "-o" && args[i + 1] == "-") return run_child(args);
        }
        std::ostringstream o, e;
        const int code = run_in_process(std::move(args), o, e);
        out = o.str();
        err = e.str();
        return code;
    }
    // Called directly, this adds no --provider option, so the caller must pass it. The limit
    // bounds the size of a file the child may write, and by default there is none.
    int run_child(const std::vector<std::string>& args, rlim_t file_size_limit = RLIM_INFINITY) {
        ChildOptions o;
        o.args = args;
        o.file_size_limit = file_size_limit;
        const Finished f = run_renderer(o);
        out = f.out;
        err = f.err;
        // A child ended by a signal gives -1, which lies outside the 0 to 255 of a real exit
        // status and so cannot pass for an expected code.
        return WIFEXITED(f.status) ? WEXITSTATUS(f.status) : -1;
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::string scene(const std::string& name, const char* text) const {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to the renderer.
        std::ofstream(dir / name) << text;
        return path(name);
    }
    // Reads in binary so that audio and text come back byte for byte. A file that cannot be opened
    // gives an empty string, which then fails the caller's check on how the contents begin.
    static std::string bytes_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Splits at newlines and drops them. A last line without a newline still counts, and empty
    // text gives no lines at all. The local `out` hides the member of that name, which a static
    // function could not reach anyway.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    std::string out;
    std::string err;
};

// Validates each file against the schema with Python's jsonschema; its
// messages, if any.
std::string schema_errors(const fs::path& dir, const std::vector<std::string>& files) {
    const fs::path script = dir / "validate.py";
    // validator_for picks the validator class from the schema's own declaration, and check_schema
    // raises if the schema itself is malformed. That ends the script with a traceback and a
    // non-zero status, so a broken schema is reported like a broken report. Each message is cut to
    // 200 characters, since it may quote a large part of the report.
    std::ofstream(script) << R"(import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
validator = jsonschema.validators.validator_for(schema)
validator.check_schema(schema)
bad = 0
for name in sys.argv[2:]:
    for e in validator(schema).iter_errors(json.load(open(name))):
        bad += 1
        print(name, "at", "/".join(str(p) for p in e.absolute_path), ":", e.message[:200])
sys.exit(1 if bad else 0)
)";
    std::string command = "/usr/bin/python3 '" + script.string() + "' '" + Z3D_DOCS_DIR + "/report.schema.json'";
    // All the files go to one Python process, which reads them from sys.argv[2:] after the schema.
    // The single quotes keep a path with spaces together as one argument.
    for (const std::string& f : files) command += " '" + f + "'";
    const fs::path log = dir / "validate.log";
    // Standard error is joined to the log after standard output is redirected there, so tracebacks
    // land in it too.
    command += " >'" + log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(log);
    const std::string said((std::istreambuf_iterator<char>(in)), {});
    // The text is empty only when the status is zero. Any failure gives at least the status line,
    // even with an empty log, so callers can simply compare with "". The number is the raw wait
    // status: on Linux an exit code of 1 reads as 256.
    return status == 0 ? std::string() : "exit status " + std::to_string(status) + ":\n" + said;
}

// Its messages, if any, go to a file in `dir`.
bool jsonschema_available(const fs::path& dir) {
    // Uses the same interpreter path as schema_errors, so the answer holds for the Python that
    // will run the script. Without that interpreter the shell itself returns a non-zero status,
    // and the answer is false.
    const std::string command = "/usr/bin/python3 -c 'import jsonschema' >'" + (dir / "import.log").string() + "' 2>&1";
    return std::system(command.c_str()) == 0;
}

// Runs the renderer once per variant, checks each report against what that variant should carry,
// and saves a copy. The copies are validated together at the end, in one Python run.
TEST_F(ReportCli, RealReportsFollowTheSchemaAndCarryTheWarnings) {
    const bool have_head = fs::exists(render::default_hrtf_path());
    const std::string loud = scene("loud.json", LOUD_SCENE);
    const std::string silent = scene("silent.json", SILENT_SCENE);
    const std::string short_scene = scene("short.json", SHORT_SCENE);
    struct Variant {
        const char* what;
        std::vector<std::string> args;
        const char* report_file; // where the report goes, or null for standard output
        // Whether the report's list of warnings must hold anything; the same list is compared with
        // standard error.
        bool warned;
        // Whether hrtf_load_seconds must be a number; in the other variants it must not be one.
        bool headphones;
    };
    // The order matters: the first variant writes demo.wav, and both listening variants read it
    // back as their input.
    std::vector<Variant> variants = {
        {"demo", {"-o", path("demo.wav")}, nullptr, false, false},
        {"passive with every output",
         {"--seconds", "3", "-o", path("p.wav"), "--decode", path("p6.wav"), "--decode-mode", "passive",
          "--decode-layout", "5.1", "--plot", path("p.svg")},
         nullptr, false, false},
        {"silent scene", {silent, "-o", path("s.wav")}, nullptr, true, false}, // it has no sources
        {"loud, without the limiter", {loud, "-o", path("l.wav"), "--no-limiter"}, nullptr, true, false},
        {"loud, quiet, audio on standard output, report to a file",
         {loud, "-o", "-", "-q", "--report-file", path("quiet.json")}, "quiet.json", true, false},
        // A file decoded as it is, the demo's stereo from above.
        {"listening", {"--listen", path("demo.wav"), "--seconds", "3", "--decode", path("ld.wav")}, nullptr, false, false},
        {"listening, report to a file",
         {"--listen", path("demo.wav"), "--seconds", "2", "--report-file", path("listen.json")}, "listen.json", false,
         false},
    };
    // The headphones variant joins only where the default HRTF file exists, so a machine without
    // that file still runs the others.
    if (have_head) {
        variants.push_back({"headphones", {short_scene, "-o", path("h.wav"), "--headphones", path("h-ears.wav")},
                            nullptr, false, true});
    }
    std::vector<std::string> files;
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        std::vector<std::string> args = v.args;
        args.insert(args.end(), {"--report", "json"});
        ASSERT_EQ(run(args), render::EXIT_DONE) << err;
        const std::string text = v.report_file ? bytes_of(dir / v.report_file) : out;
        if (v.report_file) {
            // Standard output carries the audio alone, if any.
            EXPECT_EQ(out.find("\"schema\""), std::string::npos);
            if (std::find(args.begin(), args.end(), "-") != args.end()) {
                EXPECT_EQ(out.rfind("RIFF", 0), 0u);
            }
        }
        // The parser throws on any text before or after the document, so a progress line or
        // warning mixed into standard output would fail the test here.
        const json report = json::parse(text);
        EXPECT_EQ(report["schema"], render::REPORT_SCHEMA);
        EXPECT_EQ(report["hrtf_load_seconds"].is_number(), v.headphones) << report["hrtf_load_seconds"];
        // The type is checked first because in this library a null is also empty(), and would pass
        // for a report without warnings.
        ASSERT_TRUE(report["warnings"].is_array());
        EXPECT_EQ(report["warnings"].empty(), !v.warned) << report["warnings"];
        // The same warnings as standard error shows, unless --quiet keeps
        // it for errors.
        std::vector<std::string> printed;
        // rfind with position 0 can match only at the start of the line, so this keeps just the
        // lines that begin with the prefix and strips it from them.
        for (const std::string& line : lines(err)) {
            const std::string prefix = "z3d-render: warning: ";
            if (line.rfind(prefix, 0) == 0) printed.push_back(line.substr(prefix.size()));
        }
        const bool quiet = std::find(args.begin(), args.end(), "-q") != args.end();
        if (quiet) {
            EXPECT_EQ(err, "");
        } else {
            // The vector becomes a JSON array of strings, so both the wording and the order of the
            // warnings must agree. With nothing printed it becomes [], which equals the empty list
            // in the report.
            EXPECT_EQ(json(printed), report["warnings"]);
        }
        // The number is the count of files saved so far: report-0.json, then report-1.json. The
        // name is added to the list after writing, so no copy replaces an earlier one.
        const fs::path file = dir / (std::string("report-") + std::to_string(files.size()) + ".json");
        std::ofstream(file) << text;
        files.push_back(file.string());
    }
    // By now every variant has run and been checked, so skipping gives up the schema validation
    // alone.
    if (!jsonschema_available(dir)) {
        GTEST_SKIP() << "Python's jsonschema is missing (Debian's python3-jsonschema): the reports were not "
                        "validated against docs/report.schema.json";
    }
    EXPECT_EQ(schema_errors(dir, files), "");
}

// A report that could not be validated: the schema must say no to what
// an older renderer wrote.
TEST_F(ReportCli, SchemaRefusesStringLevelsAndMissingKeys) {
    // Without the module schema_errors would return a message for any file, and each case below
    // would seem to be refused. So the whole test is skipped.
    if (!jsonschema_available(dir)) GTEST_SKIP() << "Python's jsonschema is missing (Debian's python3-jsonschema)";
    ASSERT_EQ(run({scene("short.json", SHORT_SCENE), "-o", path("x.wav"), "--report", "json"}), render::EXIT_DONE)
        << err;
    const json good = json::parse(out);
    // One change to a copy of a valid report. Starting each case from `good` means the refusal
    // comes from that change and not from an earlier one.
    struct Case {
        const char* what;
        std::function<void(json&)> spoil;
    };
    // The edits reach into windows[0], so the short scene must give at least one window. Assigning
    // to a key that is not there, such as "loudness", adds it, which tests that the schema refuses
    // unknown keys.
    const std::vector<Case> cases = {
        {"C/S as a string", [](json& j) { j["windows"][0]["C/S"] = "+inf"; }},
        {"a level as a string", [](json& j) { j["windows"][0]["levels"]["S"] = "-inf"; }},
        {"no schema", [](json& j) { j.erase("schema"); }},
        {"another version", [](json& j) { j["schema"] = "z3d-render-report/1"; }},
        {"warnings as text", [](json& j) { j["warnings"] = "none"; }},
        {"a key the schema does not list", [](json& j) { j["windows"][0]["loudness"] = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json spoilt = good;
        c.spoil(spoilt);
        const fs::path file = dir / "spoilt.json";
        // The same file name serves every case: opening it truncates the previous contents, and
        // the stream is closed before Python reads it.
        std::ofstream(file) << spoilt.dump();
        EXPECT_NE(schema_errors(dir, {file.string()}), "");
    }
}

TEST_F(ReportCli, ReportFileTakesTheReportAndNothingElse) {
    const std::string short_scene = scene("short.json", SHORT_SCENE);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* begins; // how the file begins
    };
    // The cases share r.txt and run in this order, so each after the first also replaces an
    // existing report. The JSON one is followed by text, and a leftover from it would show at the
    // start of the file.
    const std::vector<Case> cases = {
        {"text", {"-o", path("a.wav"), "--report-file", path("r.txt")}, "scene    "},
        {"json", {"-o", path("a.wav"), "--report-file", path("r.txt"), "--report", "json"}, "{\n  \"schema\""},
        {"audio on standard output", {"-o", "-", "--report-file", path("r.txt")}, "scene    "},
        {"over an older report", {"-o", path("a.wav"), "--report-file", path("r.txt")}, "scene    "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), short_scene);
        ASSERT_EQ(run(args), render::EXIT_DONE) << err;
        EXPECT_EQ(bytes_of(dir / "r.txt").rfind(c.begins, 0), 0u) << bytes_of(dir / "r.txt");
        EXPECT_EQ(err, "");
        // The scene was inserted at the front, so "-o" stands at index 1 and its value at index 2.
        const bool audio_out = args[2] == "-";
        if (audio_out) {
            EXPECT_EQ(out.rfind("RIFF", 0), 0u);
        } else {
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(out.find("scene "), std::string::npos);
    }
    // Only the report: no hidden file is left beside it.
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        // Searching back from position 0 can find a dot only as the first character: a name like
        // ".tmp" gives 0, while "r.txt" gives npos.
        EXPECT_NE(e.path().filename().string().rfind('.', 0), 0u) << e.path();
    }
}

TEST_F(ReportCli, ReportFileIsCheckedLikeEveryOutput) {
    const std::string short_scene = scene("short.json", SHORT_SCENE);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // Outputs that clash with each other on the command line are a usage error. Those refused
    // because of the scene file or the state of the folders are bad input.
    const std::vector<Case> cases = {
        {{"-o", path("x.wav"), "--report-file", path("x.wav")}, render::EXIT_USAGE, "named for two outputs"},
        {{"-o", path("x.wav"), "--plot", path("r.svg"), "--report-file", path("r.svg")}, render::EXIT_USAGE,
         "named for two outputs"},
        {{"-o", "-", "--report-file", "-"}, render::EXIT_USAGE, "-o and --report-file both ask for standard output"},
        {{"-o", path("x.wav"), "--report-file", short_scene}, render::EXIT_BAD_INPUT, "would overwrite an input"},
        {{"-o", path("x.wav"), "--report-file", path("none/r.json")}, render::EXIT_BAD_INPUT, "none does not exist"},
        {{"-o", path("x.wav"), "--report-file", dir.string()}, render::EXIT_BAD_INPUT, "is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), short_scene);
        EXPECT_EQ(run(args), c.code);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Neither audio nor any named file may appear: the refusal has to come before the first
        // output is written, not when the report's turn comes.
        EXPECT_EQ(out, "");
        EXPECT_FALSE(fs::exists(dir / "x.wav"));
        EXPECT_FALSE(fs::exists(dir / "r.svg"));
    }
    // One case named the scene as its report file, so its contents must still be as written.
    EXPECT_EQ(bytes_of(short_scene), SHORT_SCENE);
}

// The report is written last, after the audio took its name: a report that
// cannot be written (here, beyond a file-size limit) costs only itself.
TEST_F(ReportCli, ReportThatCannotBeWrittenCostsOnlyItself) {
    // Eight seconds make the JSON report longer than the 4096 bytes allowed below, so writing it
    // fails partway.
    const std::string scene_path = scene("long.json", R"({"duration": 8.0, "sources": [
        {"sound": {"type": "tone", "amplitude": 0.1}, "loop_count": 0},
        {"sound": {"type": "noise", "amplitude": 0.1}, "loop_count": 0, "position": [5, 0, -5]}]})");
    // The audio goes down a pipe, which the limit does not bound.
    ASSERT_EQ(run_child({"--provider", Z3D_MODULE_PATH, scene_path, "-o", "-", "--report", "json", "--report-file",
                         path("r.json")},
                        4096),
              render::EXIT_BAD_INPUT);
    // A 44-byte header, then 8 seconds of 44100 frames at 4 bytes each (two 16-bit channels):
    // 1411244 bytes.
    EXPECT_EQ(out.size(), 44u + 8u * 44100u * 4u); // the whole WAV
    // The wording is the system's for EFBIG. Writing past the limit also raises SIGXFSZ, which by
    // default ends the process, so the ordinary exit code above shows that the signal did not stop
    // the child.
    EXPECT_NE(err.find("z3d-render: cannot write " + path("r.json") + ": File too large (the other files are written)"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(dir / "r.json"));
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        EXPECT_NE(e.path().filename().string().rfind('.', 0), 0u) << e.path();
    }
}

TEST_F(ReportCli, QuietKeepsStandardErrorForErrors) {
    const std::string loud = scene("loud.json", LOUD_SCENE);
    // With the audio on standard output, the report would go to standard
    // error; --quiet leaves it out there.
    ASSERT_EQ(run({loud, "-o", "-", "-q"}), render::EXIT_DONE) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(out.rfind("RIFF", 0), 0u);
    // The report asked for on standard output comes, with its warnings.
    ASSERT_EQ(run({loud, "-o", path("x.wav"), "-q"}), render::EXIT_DONE) << err;
    EXPECT_EQ(err, "");
    // The leading newline ties the match to the start of a line within the text report.
    EXPECT_NE(out.find("\nwarning   the mix went over full scale: "), std::string::npos) << out;
    // Errors still come.
    EXPECT_EQ(run({path("none.json"), "-o", path("x.wav"), "-q"}), render::EXIT_BAD_INPUT);
    EXPECT_NE(err.find("z3d-render: "), std::string::npos);
}

// A stream that records each piece it is handed: a report built whole
// first comes in one piece.
class Pieces : public std::streambuf {
public:
    std::string text;
    // The longest single piece, which tells a report streamed in parts from one built whole.
    size_t largest = 0;

protected:
    // No buffer is ever set, so text written to the stream arrives here directly and in the sizes
    // the writer chose. Returning n tells the stream that everything was taken.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text.append(s, static_cast<size_t>(n));
        largest = std::max(largest, static_cast<size_t>(n));
        return n;
    }
    // Single characters come this way because there is no buffer to hold them; each counts as a
    // piece of one byte. not_eof makes the result a success even when the call carries no
    // character.
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) xsputn(reinterpret_cast<const char*>(&c), 1);
        return traits_type::not_eof(c);
    }
};

TEST(JsonReport, IsWrittenAWindowAtATimeAndMeasuresMemoryLast) {
    render::Rendered rendered;
    rendered.rate = 8000;
    rendered.frame_count = 200 * 8000;
    // Sixteen sources in each of 200 windows make the whole report far larger than one window, so
    // the bound on `largest` can tell the two apart.
    for (int s = 0; s < 16; ++s) rendered.source_names.push_back("source " + std::to_string(s));
    std::vector<render::Window> windows(200);
    for (size_t i = 0; i < windows.size(); ++i) {
        windows[i].start = static_cast<double>(i);
        windows[i].end = static_cast<double>(i + 1);
        // The infinite and the undefined level stand in for silence and for a figure that does not
        // exist; JSON has no number for either.
        windows[i].levels = {-10.0, -12.0, -INFINITY, NAN};
        windows[i].sources.resize(rendered.source_names.size());
    }
    Pieces pieces;
    std::ostream stream(&pieces);
    size_t written_when_measured = 0;
    render::ReportInfo info;
    // write_json_report calls this when it wants the memory figure. Flushing first makes the
    // recorded size cover all that was written up to then.
    info.peak_memory = [&] {
        stream.flush();
        written_when_measured = pieces.text.size();
        return uint64_t{1} << 20;
    };
    render::write_json_report(stream, rendered, windows, info);
    const json report = json::parse(pieces.text);
    ASSERT_EQ(report["windows"].size(), windows.size());
    EXPECT_EQ(report["peak_memory_bytes"], 1u << 20);
    // Silence and the undefined are null, never text.
    EXPECT_TRUE(report["windows"][0]["levels"]["C"].is_null());
    EXPECT_TRUE(report["windows"][0]["levels"]["S"].is_null());
    EXPECT_TRUE(report["windows"][0]["C/S"].is_null());
    // No piece holds much more than a window: the report is never whole in memory.
    const size_t window_bytes = json::parse(pieces.text)["windows"][0].dump(2).size();
    // The window is dumped on its own, without the deeper indentation it has inside the report;
    // the factor of two and the 1024 bytes leave room for that.
    EXPECT_LT(pieces.largest, 2 * window_bytes + 1024) << pieces.text.size() << " bytes in all";
    // Memory was measured with every window written.
    EXPECT_GT(written_when_measured, pieces.text.rfind("\"windows\""));
    // The last window ends at 199 + 1 = 200. If that text were missing, rfind would give npos, the
    // largest value, and the check would fail. It stands before json_report, which is given the
    // same callback.
    EXPECT_GT(written_when_measured, pieces.text.rfind("\"end\": 200.0"));
    // The string form is the same report.
    EXPECT_EQ(render::json_report(rendered, windows, info), pieces.text);
}

} // namespace
