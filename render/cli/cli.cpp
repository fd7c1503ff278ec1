// The z3d-render command line: its options, their checks and the run they
// choose.
#include "cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <CLI/CLI.hpp>

#include "audio_format.h"
#include "console.h"
#include "demo.h"
#include "exit_codes.h"
#include "help_format.h"
#include "listen.h"
#include "live_block.h"
#include "output_file.h"
#include "provider_info.h"
#include "provider_lookup.h"
#include "render_error.h"
#include "render_run.h"
#include "standard_streams.h"
#include "suggest.h"

namespace render {

namespace {

// Handed to app.footer in run, so this text belongs to the --help output. It is a raw string: its
// line breaks and column alignment are printed as they stand here. It repeats option names and the
// three exit statuses by hand, so a renamed option or a changed status has to be changed here too.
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

// The path that names standard input.
const std::string STDIN_NAME = "-";

// What CLI11 did not take: an option it does not know comes with the known
// one nearest to it, when one is near enough to be what was meant.
std::vector<std::string> unexpected_arguments(const CLI::App& app, const std::vector<std::string>& extras) {
    // CLI11 keeps option names without their dashes. They are put back here so that nearest_name
    // compares like with like: "--ouput" as typed against "--output". The positional SCENE has
    // neither long nor short names and adds nothing to the list.
    std::vector<std::string> known;
    for (const CLI::Option* opt : app.get_options()) {
        for (const std::string& name : opt->get_lnames()) known.push_back("--" + name);
        for (const std::string& name : opt->get_snames()) known.push_back("-" + name);
    }
    std::vector<std::string> lines;
    for (const std::string& arg : extras) {
        // A word without a leading dash, or a lone "-", can only be a second scene: SCENE takes
        // the first one, so with "a.json b.json" it is b.json that is left over. The size test
        // comes first and also covers an empty argument, for which there is no first character to
        // judge.
        if (arg.size() < 2 || arg[0] != '-') {
            lines.push_back("unexpected argument " + arg + ": one scene at most");
            continue;
        }
        // Only the name is compared and quoted, not a value attached to it: "--ouput=x.wav" gives
        // "--ouput". Without an "=", find returns npos and substr keeps the whole argument.
        const std::string name = arg.substr(0, arg.find('='));
        std::string line = "unknown option " + name;
        if (const std::optional<std::string> near = nearest_name(name, known)) line += "; did you mean " + *near + "?";
        lines.push_back(line);
    }
    return lines;
}

} // namespace

namespace {

// Goes from cheap to costly: parse, then the options that print something and end, then the
// combinations that make no sense, then clashes between outputs, and only then the one call that
// decodes or renders. Usage errors therefore come out before that work begins. Returns the exit
// status; exceptions from the work are left to run_cli.
int run(int argc, const char* const* argv, std::ostream& out, Console& console) {
    CLI::App app{"Renders a scene of 3D sounds through the z3d_surround provider module on the software host, "
                 "into a stereo WAV for a matrix-surround decoder, with a report of what it measured.",
                 "z3d-render"};
    // CLI11 holds references to the variables from here to listen and writes to them during parse,
    // so they must live as long as app. Their initial values are the defaults that hold when an
    // option is not given, and capture_default_str reads them when the option is declared: set a
    // new default here, before its add_option.
    std::string scene_path;
    std::string output;
    std::string plot;
    std::string decode;
    std::string report = "text";
    // Optional, so that "not given" differs from any number: an empty rate or seconds is passed on
    // as empty, and the scene's own value can apply.
    std::optional<int32_t> rate;
    std::optional<double> seconds;
    bool play = false;
    double latency_ms = DEFAULT_LATENCY_MS;
    bool realtime = false;
    bool demo_json = false;
    std::string provider;
    std::string resampler = "sinc";
    bool no_limiter = false;
    std::string dither = "tpdf";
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
    // No dashes in the name, which makes it positional. An empty scene_path after parsing means
    // that no scene was named.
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
    // IsMember refuses any other spelling during parse, so the code after it sees one of these
    // three names. A new format has to be added here, in option_text and wherever
    // sample_format_named gets its names.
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
    // The check leaves just two values, which is why the later conversion to DecodeMode tests for
    // "passive" alone and takes anything else as active. --decode-layout works the same way with
    // "5.1".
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
    // Both ends count as inside: 8000 and 192000 are accepted, 7999 is refused during parse.
    app.add_option("--rate", rate, "output rate in Hz, 8000 to 192000 (default: the scene's)")
        ->check(CLI::Range(8000, 192000))
        ->option_text("HZ");
    // CLI11's range lets NaN through (every comparison with it is false) and
    // prints its bounds with six decimals.
    const CLI::Validator duration(
        [](std::string& text) {
            // Text that is no number fails the cast; "nan" and "inf" can pass it and are stopped
            // by isfinite. This has to come before the range test, which a NaN would slip through.
            double value = 0.0;
            if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value)) {
                return "Value " + text + " is not a finite number";
            }
            // Both bounds are allowed: 0.001 and 3600 pass, 0 and 3600.5 do not.
            if (value < 0.001 || value > 3600.0) return "Value " + text + " lies outside 0.001 to 3600";
            // An empty string is how a CLI11 validator says that the value is good. It is written
            // as std::string() because the lambda's return type is deduced, and its returns must
            // all have the same type.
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
    app.add_option("--dither", dither,
                   "what the host adds before it rounds the mix to 16 bits: tpdf (noise of -1 to 1 step, which "
                   "keeps quiet sounds free of the rounding's distortion; digital silence stays silent) or none")
        ->check(CLI::IsMember({"tpdf", "none"}))
        ->capture_default_str()
        ->option_text("tpdf|none");
    app.add_flag("--play", play, "play live through SDL2, paced by the card (-o is then optional)");
    // Because the variable starts at a default, its value cannot show whether the user gave the
    // option. The check that ties --latency to --play asks app.count instead.
    app.add_option("--latency", latency_ms,
                   "with --play: how soon a change is heard, 5 to 100 ms; the card is fed in blocks of 256, 512 or "
                   "1024 frames, the nearest to it")
        ->check(CLI::Range(5.0, 100.0))
        ->capture_default_str()
        ->option_text("MS");
    app.add_flag("--realtime", realtime,
                 "with --play: run the card's thread, which renders, at real-time priority (SCHED_FIFO level "
                 "20) where the process may (root, CAP_SYS_NICE or an RLIMIT_RTPRIO); else a warning, and normal "
                 "priority");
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
        // CLI11 reports all outcomes but success by throwing, a request for help included. Its
        // help and extras exceptions derive from ParseError, so their handlers must stand before
        // that one, or it would catch them and print help as an error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out << app.help() << std::flush;
        return EXIT_DONE;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All) << std::flush;
        return EXIT_DONE;
    } catch (const CLI::ExtrasError&) {
        // One message for each leftover argument, so two mistyped options are both reported in a
        // single run.
        for (const std::string& line : unexpected_arguments(app, app.remaining())) console.error(line + " (see --help)");
        return EXIT_USAGE;
    } catch (const CLI::ParseError& e) {
        // CLI11's own words, in the renderer's form.
        console.error(std::string(e.what()) + " (see --help)");
        // CLI11 has a separate non-zero code for each kind of parse error. They are folded into
        // the single usage status that the help text promises.
        return e.get_exit_code() == 0 ? EXIT_DONE : EXIT_USAGE;
    }
    // Checked here rather than by CLI11, whose --help would say so beside the names.
    if (quiet && verbose) {
        console.error("--quiet and --verbose ask for opposite things: give one (see --help)");
        return EXIT_USAGE;
    }
    // Both flags set has been refused just above, so the order of the two tests does not matter.
    // This comes before the first step that looks for a module or does any work, so that the
    // chosen level holds for what they say.
    console.set_verbosity(quiet ? Verbosity::quiet : verbose ? Verbosity::verbose : Verbosity::normal);
    if (version) {
        // Written and flushed before the provider is looked for, so the renderer's own version
        // appears even when no module is found and the run ends with an error.
        out << "z3d-render " << Z3D_VERSION << "\n" << std::flush;
        std::string error;
        std::string how;
        // An empty result means not found, with the reason in error. The same --provider text is
        // used as for a render, so --version names the module which that option selects. What
        // find_provider puts in how is not needed here.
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
        // A stream that failed while writing or flushing tests false, so a full disk or a broken
        // output does not end with status 0.
        return out ? EXIT_DONE : EXIT_BAD_INPUT;
    }
    if (demo_json) {
        out << demo_scene_json() << std::flush;
        // Tested after the flush: buffered text may fail only when it is really written, so an
        // earlier test could miss it.
        if (!out) {
            console.error("the scene could not be written to standard output");
            return EXIT_BAD_INPUT;
        }
        return EXIT_DONE;
    }
    if (!listen.empty()) {
        // What only a render has: a file is decoded as it is.
        const struct {
            // How this is found depends on the option's default. An option that starts empty or
            // false shows by its value that it was given. --resampler and --dither start with a
            // name, so app.count is asked: "--resampler sinc" is refused here although it equals
            // the default.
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
            {app.count("--dither") > 0, "--dither is the host's, which --listen does not use"},
        };
        // Stops at the first match, so the order of the table decides which message a command line
        // with several such options gets.
        for (const auto& r : render_only) {
            if (r.given) {
                console.error(std::string(r.why) + " (see --help)");
                return EXIT_USAGE;
            }
        }
    } else if (output.empty() && !play) {
        // --plot, --decode or --headphones alone are not enough: a render needs a stereo file or
        // live play, and the others come in addition to it.
        console.error("-o OUT.wav is required, or --play, or --listen IN (see --help)");
        return EXIT_USAGE;
    }
    // This also covers --listen: --play has been refused with it above, so play is false here and
    // --latency or --realtime is turned down. When both are given, the message names --realtime.
    if (!play && (app.count("--latency") > 0 || realtime)) {
        console.error(std::string(realtime ? "--realtime" : "--latency") + " is for --play, which is not given");
        return EXIT_USAGE;
    }
    // Also holds with --play: the response set is used only when --headphones names a file, so
    // naming a set alone is refused rather than silently ignored.
    if (!hrtf.empty() && headphones.empty()) {
        console.error("--hrtf is for --headphones OUT.wav, which is not given");
        return EXIT_USAGE;
    }
    const DecodeMode mode = decode_mode == "passive" ? DecodeMode::passive : DecodeMode::active;
    const DecodeLayout layout = decode_layout == "5.1" ? DecodeLayout::five_one : DecodeLayout::lcrs;
    {
        // Standard output takes one output at most.
        std::vector<std::string> to_stdout;
        // Each path is paired with its option's name, because a message that only said "-" would
        // not tell the user which options clash. The report is listed only when --report-file
        // sends it to standard output; by default it gives way and moves to standard error while
        // audio is there.
        for (const auto& [p, name] : {std::pair{&output, "-o"}, std::pair{&decode, "--decode"},
                                      std::pair{&headphones, "--headphones"}, std::pair{&plot, "--plot"},
                                      std::pair{&report_file, "--report-file"}}) {
            if (!p->empty() && names_standard_output(*p)) to_stdout.emplace_back(name);
        }
        // With three or more claims the first two are named, in the order of the list above.
        if (to_stdout.size() > 1) {
            console.error(to_stdout[0] + " and " + to_stdout[1] +
                          " both ask for standard output, which can carry only one of them");
            return EXIT_USAGE;
        }
        // Status 1 and not 2: the command line itself is well formed, but the place it names
        // cannot be written. Found here, it costs no render.
        if (!to_stdout.empty() && standard_stream_closed(STDOUT_FILENO)) {
            console.error(to_stdout[0] + " -: standard output is closed");
            return EXIT_BAD_INPUT;
        }
        // A report sent to its file needs no standard output.
        const bool report_needs_stdout = report_file.empty() || names_standard_output(report_file);
        // Applies when no output claimed the stream: the report would then go there by default.
        // With "--report-file r.json" a closed standard output does no harm and the run goes on.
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
        // Each path is compared with those already accepted, so a pair is looked at once, ten
        // comparisons at most for five outputs. Options not given are skipped, and so is "-",
        // whose clashes were settled above. For "-o a.wav --plot a.wav" the message comes when the
        // plot is reached.
        for (const std::string* p : {&output, &plot, &decode, &headphones, &report_file}) {
            if (p->empty() || *p == STDOUT_PATH) continue;
            for (const std::string& q : outputs) {
                if (same_file(*p, q)) {
                    console.error(*p + " is named for two outputs");
                    return EXIT_USAGE;
                }
            }
            // Added only after it matched none of the earlier ones, so a path is not compared with
            // itself.
            outputs.push_back(*p);
        }
    }

    // The -o path is missing from this loop because --listen together with -o was refused above.
    // The paths are tried before the file is decoded, so a bad one is reported before any work is
    // done.
    if (!listen.empty()) {
        // Never write over the file that is read.
        for (const std::string* p : {&plot, &decode, &headphones, &report_file}) {
            if (p->empty()) continue;
            // unwritable gives the reason as text, and an empty text means that nothing stands in
            // the way.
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
        // The option's check has already limited the name, so s16 would be used only for a name
        // that passes there but is unknown to sample_format_named. The two lists have to be kept
        // in step.
        request.sample = sample_format_named(sample_format).value_or(SampleFormat::s16);
        request.json_report = report == "json";
        request.report_file = report_file;
        return listen_to_file(request, out, console);
    }

    // From here on it is a render, as the --listen branch has returned. The checks above guarantee
    // that it has an -o file, live play or both.
    RenderRequest request;
    request.scene_path = scene_path;
    request.rate = rate;
    request.seconds = seconds;
    request.outputs.stereo = output;
    request.outputs.decode = decode;
    request.outputs.headphones = headphones;
    request.outputs.plot = plot;
    request.outputs.format = format;
    request.outputs.sample = sample_format_named(sample_format).value_or(SampleFormat::s16);
    request.report_file = report_file;
    request.json_report = report == "json";
    request.mode = mode;
    request.layout = layout;
    request.hrtf = hrtf;
    request.provider = provider;
    request.play = play;
    // Passed on in any case; without --play it is still the default, since giving --latency alone
    // was refused.
    request.latency_ms = latency_ms;
    request.realtime = realtime;
    request.resampler = resampler;
    // The option switches the limiter off while the request says whether it is on, hence the
    // negation: no flag means true.
    request.limiter = !no_limiter;
    request.dither = dither == "none" ? softhost::Dither::none : softhost::Dither::tpdf;
    return render_scene(request, out, console);
}

} // namespace

// The outer boundary: an exception derived from std::exception becomes a message and status 1
// instead of ending the process. The console is made outside the try block so that the handlers
// can still use it. bad_alloc is also a std::exception, so its handler must come first, or the
// user would see the library's own wording.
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

// For callers whose error stream is not a terminal, or who need not say: it passes false for
// err_is_terminal and is otherwise the same run.
int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    return run_cli(argc, argv, out, err, false);
}

} // namespace render
