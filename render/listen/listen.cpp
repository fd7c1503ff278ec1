// The --listen run: a stereo recording through the same listening chain,
// report and plot as a render.
#include "listen.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis.h"
#include "decode_chain.h"
#include "exit_codes.h"
#include "hrtf.h"
#include "interrupts.h"
#include "message_text.h"
#include "player.h"
#include "plot.h"
#include "progress.h"
#include "report.h"
#include "report_output.h"
#include "run_end.h"
#include "output_file.h"
#include "run_outputs.h"
#include "stereo_file.h"

namespace render {

namespace {

// Runs a stereo recording through the decode chain and the level analysers, block by block, then
// writes the requested outputs and a report. All that can be refused early, such as the input, the
// length, the formats and the head, is settled before any output is opened. The loop hands each
// block to both the chain and the analysers, so the two see the same frames. Outputs are finished,
// then committed together, and only then is the report delivered. Failures return an exit status
// after a message on the console.
constexpr size_t BLOCK_FRAMES = 4096; // frames read and decoded at a time

} // namespace

int listen_to_file(const ListenRequest& request, std::ostream& out, Console& console) {
    InterruptGuard interrupts;
    std::unique_ptr<StereoFile> file;
    try {
        file = std::make_unique<StereoFile>(request.input);
    } catch (const StereoFileError& e) {
        console.error(std::string("--listen: ") + e.what());
        return EXIT_BAD_INPUT;
    }
    const int32_t rate = file->rate();
    uint64_t frames = file->frames();
    if (request.seconds) {
        const uint64_t wanted = frames_at(*request.seconds, rate);
        // A length that rounds to no frames at all is a usage error, whereas one beyond the end of
        // the file is cut to the file's own length just below: 10 s asked of a 4 s recording gives
        // 4 s.
        if (wanted == 0) {
            std::ostringstream why;
            why << "--seconds " << *request.seconds << " is shorter than one frame of " << request.input << " (" << rate
                << " Hz)";
            console.error(why.str());
            return EXIT_USAGE;
        }
        frames = std::min(frames, wanted);
    }
    const double duration = static_cast<double>(frames) / rate;
    OutputNames names;
    names.decode = request.decode;
    names.headphones = request.headphones;
    names.plot = request.plot;
    names.format = request.format;
    names.sample = request.sample;
    std::optional<OutputFormats> formats;
    {
        std::string why;
        formats = choose_formats(names, layout_channels(request.layout), rate, frames, why);
        if (!formats) {
            console.error(why);
            return EXIT_BAD_INPUT;
        }
    }

    // Read before the decode, so that a head that cannot be read costs no
    // work and leaves no file.
    std::optional<VirtualSpeakers> head;
    std::optional<double> hrtf_seconds;
    // The head is loaded only for a headphone output; without one, request.hrtf is not looked at
    // and both optionals stay empty.
    if (!request.headphones.empty()) {
        const std::string sofa = request.hrtf.empty() ? default_hrtf_path() : request.hrtf;
        const auto start = std::chrono::steady_clock::now();
        try {
            head = load_speakers(sofa, rate);
        } catch (const HrtfError& e) {
            // Names the option the user can act on: --hrtf if they chose the file, --headphones if
            // the default head was taken on their behalf.
            console.error(std::string(request.hrtf.empty() ? "--headphones" : "--hrtf") + ": " + e.what());
            return EXIT_BAD_INPUT;
        }
        hrtf_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        console.detail("HRTF set: " + printable(sofa) + ", " + std::to_string(head->centre.left.size()) + " taps per ear at " +
                       std::to_string(head->rate) + " Hz");
    }

    bool audio_on_stdout = false;
    // Has to be known before report_output is built, since a report must not be mixed into audio
    // sent to standard output.
    for (const std::string* p : {&request.decode, &request.headphones, &request.plot}) {
        if (!p->empty() && names_standard_output(*p)) audio_on_stdout = true;
    }
    ReportOutput report_output(request.report_file, audio_on_stdout, out, console);
    console.detail("input: " + printable(request.input) + ", " + std::to_string(frames) + " frames at " + std::to_string(rate) +
                   " Hz; report: " + (request.json_report ? "json " : "text ") + report_output.where());

    // The same chain, analysers and plot as a render's, fed from the file.
    Analyser report_analyser(rate, frames, REPORT_WINDOW);
    std::optional<PlotRecorder> plot_recorder;
    if (!request.plot.empty()) plot_recorder.emplace(rate, frames);
    // Holds bare pointers to report_analyser and to the analyser inside plot_recorder, so both
    // must stay in place while blocks are fed to levels.
    std::vector<Analyser*> level_analysers{&report_analyser};
    if (plot_recorder) level_analysers.push_back(&plot_recorder->analyser());
    const AudioReceiver levels = Analyser::audio_receiver(level_analysers);
    // The order of the two window lengths matters later: steering(0) is read for the report and
    // steering(1) for the plot. Without a plot the second length repeats the report's. The chain
    // is given a pointer into head, which is declared earlier and so outlives it.
    DecodeChain chain(rate, request.mode, request.layout, head ? &*head : nullptr,
                      {REPORT_WINDOW, plot_recorder ? plot_recorder->window_seconds() : REPORT_WINDOW});
    // Declared outside the try block because the clip warnings are read from it after the run, but
    // filled inside, so that a failure to open an output reaches the handlers below.
    std::optional<RunOutputs> outputs;
    Rendered rendered;
    rendered.rate = rate;
    rendered.frame_count = frames;
    ReportInfo info;
    info.input = request.input;
    info.hrtf_seconds = hrtf_seconds;
    std::vector<Window> windows;
    Progress progress(console.stream(), duration, false, console.shows_progress());
    try {
        const OutputFile::Notice notice = [&console](const std::string& text) { console.note(text); };
        outputs.emplace(names, *formats, chain, rate, frames, notice);
        report_output.open(notice);

        const auto start = std::chrono::steady_clock::now();
        std::vector<int16_t> block(2 * BLOCK_FRAMES);
        for (uint64_t done = 0; done < frames;) {
            // Checked once per block, so a signal waits for at most one block's work. Throwing
            // leaves the loop without reaching commit().
            if (const int sig = stop_flag().load(std::memory_order_relaxed); sig != 0) throw RenderInterrupted(sig);
            // Never asks beyond the chosen length: 10000 frames are requested as 4096, 4096 and
            // 1808 if each read is filled. A shorter read is fine, since done advances by what
            // actually came.
            const size_t n = file->read(block.data(), static_cast<size_t>(std::min<uint64_t>(BLOCK_FRAMES, frames - done)));
            // Without this, a file that runs dry early would keep done below frames and the loop
            // would never end.
            if (n == 0) throw StereoFileError(request.input + " ends before its announced length");
            chain.add(block.data(), n);
            levels(block.data(), n);
            done += n;
            progress.update(static_cast<double>(done) / rate);
        }
        chain.finish();
        // Covers reading, decoding and the chain's finish, but neither loading the head, which
        // hrtf_seconds times separately, nor finishing the outputs.
        rendered.render_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        progress.finish();
        windows = report_analyser.finish(0, 0);
        outputs->finish(
            [&] {
                // Dereferences plot_recorder, which is empty when no plot was asked for, so this
                // callable may be run only for a plot.
                return plot_svg(rendered, plot_recorder->windows(rendered), {}, "z3d-render: " + request.input,
                                chain.steering(1));
            },
            info.files);
        // Every output is complete: now they take their places.
        outputs->commit();
    } catch (const StereoFileError& e) {
        // Ends the progress display before the message is printed. A recording that fails midway
        // gets the same exit status as one that cannot be opened.
        progress.finish();
        console.error(std::string("--listen: ") + e.what() + "; no output was written");
        return EXIT_BAD_INPUT;
    } catch (const RenderError& e) {
        progress.finish();
        return failed_run(e, console);
    }

    // A signal held back while the files took their names stops the rest.
    if (const int code = stopped_after_outputs(console); code != 0) return code;
    if (const uint64_t clipped = file->clipped(); clipped > 0) {
        console.warning(std::to_string(clipped) + " samples of " + request.input +
                        " lay beyond full scale and were clipped to it");
    }
    for (const std::string& w : outputs->clip_warnings(chain)) console.warning(w);
    info.decode_mode = mode_name(request.mode);
    info.steering = chain.steering(0);
    // Taken after the clipping warnings above have been issued, so that the report can carry them
    // as well; a warning added later would be missing from it.
    info.warnings = console.warnings();
    // Asked for by the report as it writes that figure, the last it makes.
    info.peak_memory = peak_memory_bytes;
    // Reached only once the outputs are committed, since each failure above returns first. The
    // result of delivering the report becomes the exit status of the run.
    return report_output.deliver(
        [&](std::ostream& to) { write_report(to, request.json_report, rendered, windows, info); });
}

} // namespace render
