// The z3d-render command line: its options, their checks and the run they
// choose.
#include "cli.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include <CLI/CLI.hpp>

#include "analysis.h"
#include "audio_format.h"
#include "audio_writer.h"
#include "console.h"
#include "decode_chain.h"
#include "demo.h"
#include "help_format.h"
#include "hrtf.h"
#include "interrupts.h"
#include "listen.h"
#include "live.h"
#include "live_headphones.h"
#include "message_text.h"
#include "output_file.h"
#include "player.h"
#include "plot.h"
#include "progress.h"
#include "provider_info.h"
#include "report.h"
#include "report_output.h"
#include "run_outputs.h"
#include "run_end.h"
#include "scene.h"
#include "softhost/softhost.h"
#include "standard_streams.h"
#include "suggest.h"

namespace render {

namespace {

namespace fs = std::filesystem;

const char* const EXAMPLES = R"(Examples:
  z3d-render -o demo.wav --plot demo.svg          render the built-in demo
  z3d-render scene.json -o out.wav --decode out4.wav --report json
  z3d-render scene.json --play                    play it live through SDL2
  z3d-render scene.json -o out.wav --headphones ears.wav
                                                  also as heard on headphones
  z3d-render --demo-scene > scene.json            a scene file to start from
  z3d-render --listen song.flac --headphones ears.wav --plot song.svg
                                                  any stereo file through the decode
  z3d-render scene.json -o - -q --report json --report-file r.json | aplay
                                                  audio down a pipe, the report to a file

The scene format is described in docs/scene.md. Exit status: 0 done, 1 bad
input (the message names the file, the place in it and the problem) or a
failed render, 2 a usage error.)";

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// --provider, else $Z3D_PROVIDER, else z3d_surround.so. A path with a slash
// is used as it is; a file name is looked for as the software host does
// ($Z3D_PROVIDER_PATH, then the installed provider folder). A renderer run
// from its build tree finally takes the module the build put above it.
// `how` says which of these it was, for --verbose.
std::optional<std::string> find_provider(const std::string& option, std::string& error, std::string& how) {
    std::string wanted = option;
    std::string source = "--provider ";
    if (wanted.empty()) {
        if (const char* env = std::getenv("Z3D_PROVIDER"); env && *env) {
            wanted = env;
            source = "$Z3D_PROVIDER ";
        }
    }
    const bool by_default = wanted.empty();
    if (by_default) wanted = Z3D_MODULE_FILE;
    how = by_default ? "the default " + wanted : "given by " + source + wanted;
    if (wanted.find('/') != std::string::npos) {
        if (regular_file(wanted)) return wanted;
        error = source + wanted + ": no such file";
        return std::nullopt;
    }
    try {
        std::string found = softhost::find_provider(wanted);
        how += ", found in the provider search path";
        return found;
    } catch (const softhost::Error& e) {
        error = e.what();
        if (error.rfind("softhost: ", 0) == 0) error.erase(0, 10);
    }
    if (by_default) {
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            const fs::path beside = exe.parent_path().parent_path() / Z3D_MODULE_FILE;
            if (regular_file(beside)) {
                how += ", found in the renderer's build tree";
                return beside.lexically_normal().string();
            }
        }
    }
    return std::nullopt;
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// The path that names standard input.
const std::string STDIN_NAME = "-";

// A number as a stream prints it by default ("15", "0.25").
std::string plain(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What CLI11 did not take: an option it does not know comes with the known
// one nearest to it, when one is near enough to be what was meant.
std::vector<std::string> unexpected_arguments(const CLI::App& app, const std::vector<std::string>& extras) {
    std::vector<std::string> known;
    for (const CLI::Option* opt : app.get_options()) {
        for (const std::string& name : opt->get_lnames()) known.push_back("--" + name);
        for (const std::string& name : opt->get_snames()) known.push_back("-" + name);
    }
    std::vector<std::string> lines;
    for (const std::string& arg : extras) {
        if (arg.size() < 2 || arg[0] != '-') {
            lines.push_back("unexpected argument " + arg + ": one scene at most");
            continue;
        }
        const std::string name = arg.substr(0, arg.find('='));
        std::string line = "unknown option " + name;
        if (const std::optional<std::string> near = nearest_name(name, known)) line += "; did you mean " + *near + "?";
        lines.push_back(line);
    }
    return lines;
}

} // namespace

namespace {

int run(int argc, const char* const* argv, std::ostream& out, Console& console) {
    CLI::App app{"Renders a scene of 3D sounds through the z3d_surround provider module on the software host, "
                 "into a stereo WAV for a matrix-surround decoder, with a report of what it measured.",
                 "z3d-render"};
    std::string scene_path;
    std::string output;
    std::string plot;
    std::string decode;
    std::string report = "text";
    std::optional<int32_t> rate;
    std::optional<double> seconds;
    bool play = false;
    bool demo_json = false;
    std::string provider;
    std::string resampler = "sinc";
    bool no_limiter = false;
    bool version = false;
    std::string decode_mode = "active";
    std::string decode_layout = "lcrs";
    std::string headphones;
    std::string hrtf;
    std::string report_file;
    bool quiet = false;
    bool verbose = false;
    std::string format;
    std::string sample_format = "s16";
    std::string listen;
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_help_flag("-h,--help", "print this help and exit");
    app.add_option("SCENE", scene_path, "scene file (JSON, see docs/scene.md; - reads standard input); without it, the built-in demo")
        ->option_text(" ");
    app.add_option("--listen", listen,
                   "instead of rendering a scene, decode a stereo file (WAV, FLAC, Ogg, AIFF, ...) as it is: its report, "
                   "--decode, --headphones and --plot, without the module")
        ->option_text("IN");
    app.add_option("-o,--output", output,
                   "the stereo file to write (- for standard output); its extension chooses the container: "
                   ".wav, .rf64, .w64, .flac, .ogg (Vorbis), .opus, .aiff or .caf")
        ->option_text("OUT.wav");
    app.add_option("--format", format,
                   "the container of every audio output, whatever its name says (standard output is WAV "
                   "without it): " + container_names())
        ->option_text("NAME");
    app.add_option("--sample-format", sample_format,
                   "the samples of the audio outputs: 16-bit, 24-bit or 32-bit float (FLAC takes s16 or s24; "
                   "Ogg Vorbis and Opus encode the float mix whatever it says)")
        ->check(CLI::IsMember({"s16", "s24", "f32"}))
        ->capture_default_str()
        ->option_text("s16|s24|f32");
    app.add_option("--plot", plot, "also draw the levels and the sources over time as SVG (- for standard output)")
        ->option_text("OUT.svg");
    app.add_option("--decode", decode,
                   "also write the matrix decode L, R, C, S as a 4-channel file (6 channels with --decode-layout "
                   "5.1), in the container its extension names")
        ->option_text("OUT4.wav");
    app.add_option("--decode-mode", decode_mode,
                   "how --decode, --headphones and the report decode: active steers the dominant sound into its "
                   "channels, passive is C = (L+R)/2, S = (L-R)/2")
        ->check(CLI::IsMember({"active", "passive"}))
        ->capture_default_str()
        ->option_text("active|passive");
    app.add_option("--decode-layout", decode_layout,
                   "lcrs is L, R, C, S; 5.1 is L, R, C, LFE and the surround as a decorrelated rear pair")
        ->check(CLI::IsMember({"lcrs", "5.1"}))
        ->capture_default_str()
        ->option_text("lcrs|5.1");
    app.add_option("--headphones", headphones,
                   "also write the decode as heard on headphones, through virtual speakers (C at 0, L and R at +-30, "
                   "the surround at +-110 degrees), as a stereo file; with --play the card plays this")
        ->option_text("OUT.wav");
    app.add_option("--hrtf", hrtf,
                   std::string("the head-related impulse responses for --headphones, a SOFA file (default: ") +
                       default_hrtf_path() + ")")
        ->option_text("FILE.sofa");
    app.add_option("--report", report,
                   "the report, on standard output (standard error while it carries audio): text or json")
        ->check(CLI::IsMember({"text", "json"}))
        ->capture_default_str()
        ->option_text("text|json");
    app.add_option("--report-file", report_file,
                   "write the report to this file instead (- for standard output); nothing of it then goes to "
                   "standard output or error")
        ->option_text("FILE");
    app.add_option("--rate", rate, "output rate in Hz, 8000 to 192000 (default: the scene's)")
        ->check(CLI::Range(8000, 192000))
        ->option_text("HZ");
    // CLI11's range lets NaN through (every comparison with it is false) and
    // prints its bounds with six decimals.
    const CLI::Validator duration(
        [](std::string& text) {
            double value = 0.0;
            if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value)) {
                return "Value " + text + " is not a finite number";
            }
            if (value < 0.001 || value > 3600.0) return "Value " + text + " lies outside 0.001 to 3600";
            return std::string();
        },
        "");
    app.add_option("--seconds", seconds,
                   "how long to render, 0.001 to 3600 s (default: the scene's duration); with --listen, how much of "
                   "the file at most")
        ->check(duration)
        ->option_text("S");
    app.add_option("--resampler", resampler,
                   "how the host brings each sound to the output rate: sinc (band-limited) or linear (cheaper, "
                   "images high tones)")
        ->check(CLI::IsMember({"sinc", "linear"}))
        ->capture_default_str()
        ->option_text("sinc|linear");
    app.add_flag("--no-limiter", no_limiter,
                 "turn the host's output limiter off: a mix louder than full scale then clips hard");
    app.add_flag("--play", play, "play live through SDL2 on the host's real clock (-o is then optional)");
    app.add_option("--provider", provider,
                   "the provider module: a path, or a file name looked for in $Z3D_PROVIDER_PATH, then in the "
                   "installed provider folder (default: $Z3D_PROVIDER, else z3d_surround.so)")
        ->option_text("PATH");
    app.add_flag("-q,--quiet", quiet,
                 "only errors on standard error: no warnings (the report still lists them), no progress, no notes, "
                 "and no report there when standard output carries audio");
    app.add_flag("-v,--verbose", verbose,
                 "also say on standard error what was loaded from where (scene, sound files, provider and its "
                 "attributes, HRTF set) and how the host is set up");
    app.add_flag("--demo-scene", demo_json, "print the built-in demo's scene file and exit");
    app.add_flag("--version", version, "print the renderer's version and the provider's, and exit");
    app.footer(EXAMPLES);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out << app.help() << std::flush;
        return EXIT_DONE;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All) << std::flush;
        return EXIT_DONE;
    } catch (const CLI::ExtrasError&) {
        for (const std::string& line : unexpected_arguments(app, app.remaining())) console.error(line + " (see --help)");
        return EXIT_USAGE;
    } catch (const CLI::ParseError& e) {
        // CLI11's own words, in the renderer's form.
        console.error(std::string(e.what()) + " (see --help)");
        return e.get_exit_code() == 0 ? EXIT_DONE : EXIT_USAGE;
    }
    // Checked here rather than by CLI11, whose --help would say so beside the names.
    if (quiet && verbose) {
        console.error("--quiet and --verbose ask for opposite things: give one (see --help)");
        return EXIT_USAGE;
    }
    console.set_verbosity(quiet ? Verbosity::quiet : verbose ? Verbosity::verbose : Verbosity::normal);
    if (version) {
        out << "z3d-render " << Z3D_VERSION << "\n" << std::flush;
        std::string error;
        std::string how;
        const std::optional<std::string> module = find_provider(provider, error, how);
        if (!module) {
            console.error(error);
            return EXIT_BAD_INPUT;
        }
        try {
            const ProviderIdentity id = identify_provider(*module);
            out << "provider \"" << id.name << "\" " << version_text(id.version) << " (" << *module << ")\n"
                << std::flush;
        } catch (const RenderError& e) {
            console.error(e.what());
            return EXIT_BAD_INPUT;
        }
        return out ? EXIT_DONE : EXIT_BAD_INPUT;
    }
    if (demo_json) {
        out << demo_scene_json() << std::flush;
        if (!out) {
            console.error("the scene could not be written to standard output");
            return EXIT_BAD_INPUT;
        }
        return EXIT_DONE;
    }
    if (!listen.empty()) {
        // What only a render has: a file is decoded as it is.
        const struct {
            bool given;
            const char* why;
        } render_only[] = {
            {listen == STDIN_NAME, "--listen reads a file, not standard input"},
            {!scene_path.empty(), "--listen decodes its file instead of a scene: give one or the other"},
            {!output.empty(), "-o writes a render's stereo; with --listen that stereo is the file itself"},
            {play, "--play plays a render live; with --listen, --headphones writes what to hear"},
            {rate.has_value(), "--rate sets a render's rate; --listen keeps the file's"},
            {!provider.empty(), "--provider names the module for a render; --listen loads none"},
            {app.count("--resampler") > 0, "--resampler is the host's, which --listen does not use"},
            {no_limiter, "--no-limiter is the host's, which --listen does not use"},
        };
        for (const auto& r : render_only) {
            if (r.given) {
                console.error(std::string(r.why) + " (see --help)");
                return EXIT_USAGE;
            }
        }
    } else if (output.empty() && !play) {
        console.error("-o OUT.wav is required, or --play, or --listen IN (see --help)");
        return EXIT_USAGE;
    }
    if (!hrtf.empty() && headphones.empty()) {
        console.error("--hrtf is for --headphones OUT.wav, which is not given");
        return EXIT_USAGE;
    }
    const DecodeMode mode = decode_mode == "passive" ? DecodeMode::passive : DecodeMode::active;
    const DecodeLayout layout = decode_layout == "5.1" ? DecodeLayout::five_one : DecodeLayout::lcrs;
    {
        // Standard output takes one output at most.
        std::vector<std::string> to_stdout;
        for (const auto& [p, name] : {std::pair{&output, "-o"}, std::pair{&decode, "--decode"},
                                      std::pair{&headphones, "--headphones"}, std::pair{&plot, "--plot"},
                                      std::pair{&report_file, "--report-file"}}) {
            if (!p->empty() && names_standard_output(*p)) to_stdout.emplace_back(name);
        }
        if (to_stdout.size() > 1) {
            console.error(to_stdout[0] + " and " + to_stdout[1] +
                          " both ask for standard output, which can carry only one of them");
            return EXIT_USAGE;
        }
        if (!to_stdout.empty() && standard_stream_closed(STDOUT_FILENO)) {
            console.error(to_stdout[0] + " -: standard output is closed");
            return EXIT_BAD_INPUT;
        }
        // A report sent to its file needs no standard output.
        const bool report_needs_stdout = report_file.empty() || names_standard_output(report_file);
        if (to_stdout.empty() && report_needs_stdout && standard_stream_closed(STDOUT_FILENO)) {
            console.error("standard output is closed, so the report has nowhere to go");
            return EXIT_BAD_INPUT;
        }
        if (scene_path == STDIN_NAME && standard_stream_closed(STDIN_FILENO)) {
            // As a read of the closed descriptor would have said.
            console.error(std::string("standard input: read error: ") + std::strerror(EBADF));
            return EXIT_BAD_INPUT;
        }
        std::vector<std::string> outputs;
        for (const std::string* p : {&output, &plot, &decode, &headphones, &report_file}) {
            if (p->empty() || *p == STDOUT_PATH) continue;
            for (const std::string& q : outputs) {
                if (same_file(*p, q)) {
                    console.error(*p + " is named for two outputs");
                    return EXIT_USAGE;
                }
            }
            outputs.push_back(*p);
        }
    }

    if (!listen.empty()) {
        // Never write over the file that is read.
        for (const std::string* p : {&plot, &decode, &headphones, &report_file}) {
            if (p->empty()) continue;
            if (const std::string why = unwritable(*p); !why.empty()) {
                console.error(*p + ": " + why);
                return EXIT_BAD_INPUT;
            }
            if (same_file(*p, listen)) {
                console.error(*p + ": would overwrite the file --listen reads");
                return EXIT_BAD_INPUT;
            }
        }
        ListenRequest request;
        request.input = listen;
        request.seconds = seconds;
        request.mode = mode;
        request.layout = layout;
        request.decode = decode;
        request.headphones = headphones;
        request.hrtf = hrtf;
        request.plot = plot;
        request.format = format;
        request.sample = sample_format_named(sample_format).value_or(SampleFormat::s16);
        request.json_report = report == "json";
        request.report_file = report_file;
        return listen_to_file(request, out, console);
    }

    InterruptGuard interrupts;
    Scene scene;
    try {
        scene = scene_path.empty() ? demo_scene() : load_scene(scene_path);
    } catch (const SceneError& e) {
        // A read of standard input that Ctrl-C cut short is no bad input.
        if (const int sig = stop_flag().load(); sig != 0) {
            console.error("interrupted by " + signal_name(sig) + "; no output was written");
            return 128 + sig;
        }
        console.error(e.what());
        return EXIT_BAD_INPUT;
    }
    if (scene.sources.empty()) {
        console.warning(printable(scene.label) + ": the scene has no sources; the render is silence");
    }
    if (rate) scene.rate = *rate;
    if (seconds) scene.duration = *seconds;
    uint64_t frames = 0;
    try {
        frames = check_playable(scene);
    } catch (const RenderError& e) {
        console.error(e.what());
        return EXIT_BAD_INPUT;
    }
    // Names and paths as the scene's messages show them: printable.
    console.detail("scene: " + (scene_path.empty()            ? std::string("the built-in demo")
                                : scene_path == STDIN_NAME ? std::string("standard input")
                                                           : printable(scene_path)) +
                   ", " + std::to_string(scene.sources.size()) + " source" + (scene.sources.size() == 1 ? "" : "s") +
                   "; rendering " + plain(scene.duration) + " s at " + std::to_string(scene.rate) + " Hz");
    for (const Source& s : scene.sources) {
        if (s.sound.kind != SoundRecipe::Kind::file) continue;
        console.detail("sound: " + printable(s.sound.path.string()) + " for source " + quoted_text(s.name) + " (" +
                       plain(static_cast<double>(s.pcm.frames()) / s.pcm.rate) + " s at " + std::to_string(s.pcm.rate) +
                       " Hz, " + std::to_string(s.pcm.width) + "-bit)");
    }

    // Every audio output's container, before anything is rendered.
    OutputNames names;
    names.stereo = output;
    names.decode = decode;
    names.headphones = headphones;
    names.plot = plot;
    names.format = format;
    names.sample = sample_format_named(sample_format).value_or(SampleFormat::s16);
    std::optional<OutputFormats> formats;
    {
        std::string why;
        formats = choose_formats(names, layout_channels(layout), scene.rate, frames, why);
        if (!formats) {
            console.error(why);
            return EXIT_BAD_INPUT;
        }
    }

    // Never write over what the scene reads.
    for (const std::string* p : {&output, &plot, &decode, &headphones, &report_file}) {
        if (p->empty()) continue;
        if (const std::string why = unwritable(*p); !why.empty()) {
            console.error(*p + ": " + why);
            return EXIT_BAD_INPUT;
        }
        if (*p == STDOUT_PATH) continue;
        std::vector<fs::path> inputs;
        if (!scene_path.empty() && scene_path != STDIN_NAME) inputs.push_back(scene_path);
        for (const Source& s : scene.sources) {
            if (s.sound.kind == SoundRecipe::Kind::file) inputs.push_back(s.sound.path);
        }
        for (const fs::path& in : inputs) {
            if (same_file(*p, in)) {
                console.error(*p + ": would overwrite an input of the scene");
                return EXIT_BAD_INPUT;
            }
        }
    }

    std::string error;
    std::string how;
    const std::optional<std::string> module = find_provider(provider, error, how);
    if (!module) {
        console.error(error);
        return EXIT_BAD_INPUT;
    }
    console.detail("provider: " + printable(*module) + " (" + printable(how) + ")");
    if (console.verbosity() == Verbosity::verbose) {
        // A load of its own on a host of its own, before the render's.
        try {
            std::string attributes;
            for (const auto& [name, value] : identify_provider(*module).attributes) {
                attributes += (attributes.empty() ? "" : ", ") + name + " " + value;
            }
            console.detail("provider attributes: " + attributes);
        } catch (const RenderError& e) {
            console.error(e.what());
            return EXIT_BAD_INPUT;
        }
    }

    // Read before the render, so that a head that cannot be read costs no
    // render and leaves no file.
    std::optional<VirtualSpeakers> head;
    std::optional<double> hrtf_seconds;
    if (!headphones.empty()) {
        const std::string sofa = hrtf.empty() ? default_hrtf_path() : hrtf;
        const auto start = std::chrono::steady_clock::now();
        try {
            head = load_speakers(sofa, scene.rate);
        } catch (const HrtfError& e) {
            console.error(std::string(hrtf.empty() ? "--headphones" : "--hrtf") + ": " + e.what());
            return EXIT_BAD_INPUT;
        }
        hrtf_seconds = seconds_since(start);
        console.detail("HRTF set: " + printable(sofa) + ", " + std::to_string(head->centre.left.size()) + " taps per ear at " +
                       std::to_string(head->rate) + " Hz, loaded in " + plain(std::round(*hrtf_seconds * 1000.0) / 1000.0) + " s");
    }

    std::unique_ptr<LiveOutput> live;
    if (play) {
        live = LiveOutput::open(scene.rate, error);
        if (!live) {
            console.error("--play: " + error);
            return EXIT_BAD_INPUT;
        }
    }
    console.detail(std::string("host: ") + (play ? "live on the real clock through " + live->driver() : "offline on a virtual clock") +
                   ", " + std::to_string(scene.rate) + " Hz stereo, " + resampler + " resampler, limiter " +
                   (no_limiter ? "off" : "on") + "; " + decode_mode + " decode, layout " + decode_layout);

    // With audio on standard output, the report goes to standard error,
    // unless --quiet keeps that for errors; --report-file sends it to its
    // file alone.
    bool audio_on_stdout = false;
    for (const std::string* p : {&output, &decode, &headphones, &plot}) {
        if (!p->empty() && names_standard_output(*p)) audio_on_stdout = true;
    }
    ReportOutput report_output(report_file, audio_on_stdout, out, console);
    console.detail("report: " + report + " " + report_output.where());

    // The outputs are written while the render goes, each in a new file
    // until all are complete.
    std::optional<RunOutputs> outputs;
    PlayOptions options;
    options.provider = *module;
    options.stop = &stop_flag();
    options.resampling = resampler == "linear" ? softhost::Resampling::linear : softhost::Resampling::sinc;
    options.limiter = !no_limiter;
    Analyser report_analyser(scene.rate, frames, REPORT_WINDOW);
    std::optional<PlotRecorder> plot_recorder;
    if (!plot.empty()) plot_recorder.emplace(scene.rate, frames);
    // The decode, the ears and the steering for the report and the plot.
    DecodeChain chain(scene.rate, mode, layout, head ? &*head : nullptr,
                      {REPORT_WINDOW, plot_recorder ? plot_recorder->window_seconds() : REPORT_WINDOW});
    const OutputFile::Notice notice = [&console](const std::string& text) { console.note(text); };
    try {
        outputs.emplace(names, *formats, chain, scene.rate, frames, notice);
        if (AudioWriter* stereo = outputs->stereo(); stereo && stereo->takes_floats()) {
            options.mix.push_back([stereo](const float* d, size_t n) { stereo->write(d, n); });
        } else if (stereo) {
            options.audio.push_back([stereo](const int16_t* d, size_t n) { stereo->write(d, n); });
        }
        if (outputs->chain_takes_floats()) {
            options.mix.push_back([&chain](const float* d, size_t n) { chain.add(d, n); });
        } else {
            options.audio.push_back([&chain](const int16_t* d, size_t n) { chain.add(d, n); });
        }
        if (plot_recorder) options.probes.push_back(plot_recorder->probe_receiver());
        report_output.open(notice);
    } catch (const RenderError& e) {
        return failed_run(e, console);
    }
    // The report's and the plot's levels in one pass over the audio.
    std::vector<Analyser*> level_analysers{&report_analyser};
    if (plot_recorder) level_analysers.push_back(&plot_recorder->analyser());
    options.audio.push_back(Analyser::audio_receiver(level_analysers));
    options.probes.push_back(report_analyser.probe_receiver());

    Progress progress(console.stream(), scene.duration, play, console.shows_progress());
    options.progress = [&progress](double done) { progress.update(done); };
    // The card plays the ears when there are any: the stereo then goes
    // through a chain of its own on its way to the card.
    std::optional<HeadphoneLive> live_ears;
    if (play) {
        options.live = live.get();
        if (head) options.live = &live_ears.emplace(*live, scene.rate, mode, layout, *head);
        console.note("playing " + scene.label + " (" + plain(scene.duration) + " s) through " + live->driver() + "...");
    }

    Rendered rendered;
    ReportInfo info;
    info.scene = scene.label;
    info.provider = *module;
    info.live = play;
    info.hrtf_seconds = hrtf_seconds;
    std::vector<Window> windows;
    try {
        rendered = play_scene(scene, options);
        progress.finish();
        chain.finish();
        if (live) {
            if (live_ears) live_ears->finish();
            live->finish();
            live.reset();
        }
        windows = report_analyser.finish(rendered.clipped_samples, rendered.underruns);
        outputs->finish(
            [&] {
                return plot_svg(rendered, plot_recorder->windows(rendered), plot_recorder->probes(),
                                "z3d-render: " + scene.label, chain.steering(1));
            },
            info.files);
        // Every output is complete: now they take their places.
        outputs->commit();
    } catch (const RenderError& e) {
        progress.finish();
        return failed_run(e, console);
    }
    // A signal held back while the files took their names stops the rest.
    if (const int code = stopped_after_outputs(console); code != 0) return code;
    // A file finer than 16 bits clips (or not) on its own scale.
    const AudioWriter* stereo = outputs->stereo();
    if (const std::string w = level_warning(stereo && stereo->takes_floats() ? stereo->clipped() : rendered.clipped_samples,
                                            rendered.limited_frames, windows);
        !w.empty()) {
        console.warning(w);
    }
    info.decode_mode = mode_name(mode);
    info.steering = chain.steering(0);
    for (const std::string& w : outputs->clip_warnings(chain)) console.warning(w);
    info.warnings = console.warnings();
    // Asked for by the report as it writes that figure, the last it makes.
    info.peak_memory = peak_memory_bytes;
    return report_output.deliver([&](std::ostream& to) {
        if (report == "json") {
            write_json_report(to, rendered, windows, info);
        } else {
            write_text_report(to, rendered, windows, info);
        }
    });
}

} // namespace

int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool err_is_terminal) {
    Console console(err, err_is_terminal);
    try {
        return run(argc, argv, out, console);
    } catch (const std::bad_alloc&) {
        console.error("not enough memory for this render");
    } catch (const std::exception& e) {
        console.error(e.what());
    }
    return EXIT_BAD_INPUT;
}

int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    return run_cli(argc, argv, out, err, false);
}

} // namespace render
