// The render of a scene: read it, check every output, load the module and
// the head, render through the host (offline or live), write the outputs
// and the report.
#include "render_run.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis.h"
#include "audio_writer.h"
#include "decode_chain.h"
#include "demo.h"
#include "exit_codes.h"
#include "hrtf.h"
#include "interrupts.h"
#include "live.h"
#include "live_headphones.h"
#include "message_text.h"
#include "output_file.h"
#include "player.h"
#include "plot.h"
#include "progress.h"
#include "provider_info.h"
#include "provider_lookup.h"
#include "report.h"
#include "report_output.h"
#include "run_end.h"
#include "scene.h"
#include "softhost/softhost.h"

namespace render {

namespace {

namespace fs = std::filesystem;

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

} // namespace

int render_scene(const RenderRequest& request, std::ostream& out, Console& console) {
    InterruptGuard interrupts;
    Scene scene;
    try {
        scene = request.scene_path.empty() ? demo_scene() : load_scene(request.scene_path);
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
    if (request.rate) scene.rate = *request.rate;
    if (request.seconds) scene.duration = *request.seconds;
    uint64_t frames = 0;
    try {
        frames = check_playable(scene);
    } catch (const RenderError& e) {
        console.error(e.what());
        return EXIT_BAD_INPUT;
    }
    // Names and paths as the scene's messages show them: printable.
    console.detail("scene: " + (request.scene_path.empty()              ? std::string("the built-in demo")
                                : request.scene_path == STDIN_NAME ? std::string("standard input")
                                                                   : printable(request.scene_path)) +
                   ", " + std::to_string(scene.sources.size()) + " source" + (scene.sources.size() == 1 ? "" : "s") +
                   "; rendering " + plain(scene.duration) + " s at " + std::to_string(scene.rate) + " Hz");
    for (const Source& s : scene.sources) {
        if (s.sound.kind != SoundRecipe::Kind::file) continue;
        console.detail("sound: " + printable(s.sound.path.string()) + " for source " + quoted_text(s.name) + " (" +
                       plain(static_cast<double>(s.pcm.frames()) / s.pcm.rate) + " s at " + std::to_string(s.pcm.rate) +
                       " Hz, " + std::to_string(s.pcm.width) + "-bit)");
    }

    // Every audio output's container, before anything is rendered.
    const OutputNames& names = request.outputs;
    std::optional<OutputFormats> formats;
    {
        std::string why;
        formats = choose_formats(names, layout_channels(request.layout), scene.rate, frames, why);
        if (!formats) {
            console.error(why);
            return EXIT_BAD_INPUT;
        }
    }

    // Never write over what the scene reads.
    for (const std::string* p : {&names.stereo, &names.plot, &names.decode, &names.headphones, &request.report_file}) {
        if (p->empty()) continue;
        if (const std::string why = unwritable(*p); !why.empty()) {
            console.error(*p + ": " + why);
            return EXIT_BAD_INPUT;
        }
        if (*p == STDOUT_PATH) continue;
        std::vector<fs::path> inputs;
        if (!request.scene_path.empty() && request.scene_path != STDIN_NAME) inputs.push_back(request.scene_path);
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
    const std::optional<std::string> module = find_provider(request.provider, error, how);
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
    if (!request.outputs.headphones.empty()) {
        const std::string sofa = request.hrtf.empty() ? default_hrtf_path() : request.hrtf;
        const auto start = std::chrono::steady_clock::now();
        try {
            head = load_speakers(sofa, scene.rate);
        } catch (const HrtfError& e) {
            console.error(std::string(request.hrtf.empty() ? "--headphones" : "--hrtf") + ": " + e.what());
            return EXIT_BAD_INPUT;
        }
        hrtf_seconds = seconds_since(start);
        console.detail("HRTF set: " + printable(sofa) + ", " + std::to_string(head->centre.left.size()) + " taps per ear at " +
                       std::to_string(head->rate) + " Hz, loaded in " + plain(std::round(*hrtf_seconds * 1000.0) / 1000.0) + " s");
    }

    std::unique_ptr<LiveOutput> live;
    if (request.play) {
        live = LiveOutput::open(scene.rate, live_block_frames(request.latency_ms, scene.rate), error);
        if (!live) {
            console.error("--play: " + error);
            return EXIT_BAD_INPUT;
        }
    }
    console.detail(std::string("host: ") +
                   (request.play ? "live on the card's clock through " + live->driver() + " in blocks of " +
                                       std::to_string(live->block_frames()) + " frames"
                                 : "offline on a virtual clock") +
                   ", " + std::to_string(scene.rate) + " Hz stereo, " + request.resampler + " resampler, limiter " +
                   (request.limiter ? "on" : "off") + ", dither " +
                   (request.dither == softhost::Dither::tpdf ? "tpdf" : "none") + "; " + mode_name(request.mode) + " decode, layout " +
                   layout_name(request.layout));

    // With audio on standard output, the report goes to standard error,
    // unless --quiet keeps that for errors; --report-file sends it to its
    // file alone.
    bool audio_on_stdout = false;
    for (const std::string* p : {&names.stereo, &names.decode, &names.headphones, &names.plot}) {
        if (!p->empty() && names_standard_output(*p)) audio_on_stdout = true;
    }
    ReportOutput report_output(request.report_file, audio_on_stdout, out, console);
    console.detail(std::string("report: ") + (request.json_report ? "json" : "text") + " " + report_output.where());

    // The outputs are written while the render goes, each in a new file
    // until all are complete.
    std::optional<RunOutputs> outputs;
    PlayOptions options;
    options.provider = *module;
    options.stop = &stop_flag();
    options.resampling = request.resampler == "linear" ? softhost::Resampling::linear : softhost::Resampling::sinc;
    options.limiter = request.limiter;
    options.dither = request.dither;
    // The text report and the plot read a source's place and status alone:
    // the other getters, 64 sources 20 times a second, cost 2% of a render.
    options.probe_details = request.json_report;
    if (request.realtime) options.priority = {softhost::Scheduling::fifo, 20};
    Analyser report_analyser(scene.rate, frames, REPORT_WINDOW);
    std::optional<PlotRecorder> plot_recorder;
    if (!request.outputs.plot.empty()) plot_recorder.emplace(scene.rate, frames);
    // The decode, the ears and the steering for the report and the plot:
    // the report's windows first, the plot's second, and no steering at all
    // when neither is made (nor then any decode, unless a file or the ears
    // take it).
    std::vector<double> steering_windows;
    if (report_output.written() || plot_recorder) {
        const double plot_window = plot_recorder ? plot_recorder->window_seconds() : REPORT_WINDOW;
        steering_windows = {report_output.written() ? REPORT_WINDOW : plot_window, plot_window};
    }
    DecodeChain chain(scene.rate, request.mode, request.layout, head ? &*head : nullptr, steering_windows);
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

    Progress progress(console.stream(), scene.duration, request.play, console.shows_progress());
    // Nothing asked of it when nothing is shown: live, it would wake the
    // waiting thread a few times a second.
    if (console.shows_progress()) options.progress = [&progress](double done) { progress.update(done); };
    // The card plays the ears when there are any: the stereo then goes
    // through a chain of its own on its way to the card.
    std::optional<HeadphoneLive> live_ears;
    if (request.play) {
        options.live = live.get();
        if (head) options.live = &live_ears.emplace(*live, scene.rate, request.mode, request.layout, *head);
        console.note("playing " + scene.label + " (" + plain(scene.duration) + " s) through " + live->driver() + "...");
    }

    Rendered rendered;
    ReportInfo info;
    info.scene = scene.label;
    info.provider = *module;
    info.live = request.play;
    info.hrtf_seconds = hrtf_seconds;
    std::vector<Window> windows;
    try {
        rendered = play_scene(scene, options);
        progress.finish();
        chain.finish();
        live.reset();
        for (const std::string& w : rendered.warnings) console.warning(w);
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
    info.decode_mode = mode_name(request.mode);
    info.steering = chain.steering(0);
    for (const std::string& w : outputs->clip_warnings(chain)) console.warning(w);
    info.warnings = console.warnings();
    // Asked for by the report as it writes that figure, the last it makes.
    info.peak_memory = peak_memory_bytes;
    return report_output.deliver(
        [&](std::ostream& to) { write_report(to, request.json_report, rendered, windows, info); });
}

} // namespace render
