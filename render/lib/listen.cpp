/*
 * Decodes a stereo file that already exists, instead of rendering a scene. The file is read in
 * blocks, and each block goes both to the decode chain, whose callbacks write the decode and
 * headphone files, and to the analysers, which collect levels for the report and the plot. The
 * outputs are finished first and take their names together at the end, and only then come the
 * warnings and the report. Failures inside the loop arrive as exceptions, which are turned into a
 * message and an exit status.
 */
#include "listen.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis.h"
#include "cli.h"
#include "decode_chain.h"
#include "hrtf.h"
#include "interrupts.h"
#include "player.h"
#include "plot.h"
#include "progress.h"
#include "report.h"
#include "stereo_file.h"
#include "wav.h"

namespace render {

namespace {

constexpr size_t BLOCK_FRAMES = 4096; // frames read and decoded at a time
const std::string STDOUT_NAME = "-";

// write() may take only part of the text, so the rest is offered again until nothing is left; a
// call that a signal interrupted is repeated. A write that takes nothing is reported as an I/O
// error, since errno says nothing then.
void write_text(OutputFile& file, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(file.fd(), p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw RenderError("cannot write " + file.path() + ": " + std::strerror(n < 0 ? errno : EIO));
        p += n;
        left -= static_cast<size_t>(n);
    }
}

uint64_t peak_memory_bytes() {
    struct rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    // Linux gives ru_maxrss in units of 1024 bytes. The 0 above stands for a figure that could not
    // be had.
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024u;
}

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal"; }

} // namespace

int listen_to_file(const ListenRequest& request, std::ostream& out, std::ostream& err) {
    // Held until the function returns, so that a signal sets the flag read in the loop instead of
    // ending the process between two writes.
    InterruptGuard interrupts;
    std::unique_ptr<StereoFile> file;
    try {
        file = std::make_unique<StereoFile>(request.input);
    } catch (const StereoFileError& e) {
        err << "z3d-render: --listen: " << e.what() << "\n";
        return EXIT_BAD_INPUT;
    }
    const int32_t rate = file->rate();
    uint64_t frames = file->frames();
    if (request.seconds) {
        // A length that rounds to no frame at all is a usage error, while one longer than the file
        // is cut to the file by the min() below.
        const uint64_t wanted = frames_at(*request.seconds, rate);
        if (wanted == 0) {
            err << "z3d-render: --seconds " << *request.seconds << " is shorter than one frame of " << request.input
                << " (" << rate << " Hz)\n";
            return EXIT_USAGE;
        }
        frames = std::min(frames, wanted);
    }
    const double duration = static_cast<double>(frames) / rate;

    // Read before the decode, so that a head that cannot be read costs no
    // work and leaves no file.
    std::optional<VirtualSpeakers> head;
    if (!request.headphones.empty()) {
        try {
            head = load_speakers(request.hrtf.empty() ? default_hrtf_path() : request.hrtf, rate);
        } catch (const HrtfError& e) {
            err << "z3d-render: " << (request.hrtf.empty() ? "--headphones" : "--hrtf") << ": " << e.what() << "\n";
            return EXIT_BAD_INPUT;
        }
    }

    // When the audio itself goes to standard output, the report must not be mixed into it and
    // moves to the error stream.
    std::ostream& report_out = request.decode == STDOUT_NAME || request.headphones == STDOUT_NAME ? err : out;

    // The same chain, analysers and plot as a render's, fed from the file.
    Analyser report_analyser(rate, frames, REPORT_WINDOW);
    std::optional<PlotRecorder> plot_recorder;
    if (!request.plot.empty()) plot_recorder.emplace(rate, frames);
    // The list holds plain pointers to the local analysers, so these must stay in place until the
    // last block has been handed over.
    std::vector<Analyser*> level_analysers{&report_analyser};
    if (plot_recorder) level_analysers.push_back(&plot_recorder->analyser());
    const AudioReceiver levels = Analyser::audio_receiver(level_analysers);
    // The two windows here are the ones steering() is asked for by index below: 0 for the report
    // and 1 for the plot. Without a plot the second simply repeats the first.
    DecodeChain chain(rate, request.mode, request.layout, head ? &*head : nullptr,
                      {REPORT_WINDOW, plot_recorder ? plot_recorder->window_seconds() : REPORT_WINDOW});
    std::optional<WavWriter> decode_out;
    std::optional<WavWriter> ears_out;
    std::unique_ptr<OutputFile> plot_out;
    Rendered rendered;
    rendered.rate = rate;
    rendered.frame_count = frames;
    ReportInfo info;
    info.input = request.input;
    std::vector<Window> windows;
    Progress progress(err, duration, false);
    try {
        if (!request.decode.empty()) {
            // The frame count is given to the writers before a frame is decoded, so the loop has
            // to deliver exactly that many or fail.
            decode_out.emplace(request.decode, chain.decode_channels(), rate, frames);
            // Callbacks are set only for outputs that were asked for, so neither can meet an empty
            // writer.
            chain.on_decode([&](const int16_t* d, size_t n) { decode_out->write(d, n); });
        }
        if (!request.headphones.empty()) {
            ears_out.emplace(request.headphones, 2, rate, frames);
            chain.on_headphones([&](const int16_t* d, size_t n) { ears_out->write(d, n); });
        }
        if (!request.plot.empty()) plot_out = std::make_unique<OutputFile>(request.plot);

        const auto start = std::chrono::steady_clock::now();
        std::vector<int16_t> block(2 * BLOCK_FRAMES);
        // For 10000 frames and full reads, the blocks are 4096, 4096 and 1808. A short read is
        // fine, since `done` moves on by what was really read.
        for (uint64_t done = 0; done < frames;) {
            // Checked once per block, so a stop waits for one block at most. Relaxed order is
            // enough, as no other data is passed along with the flag.
            if (const int sig = stop_flag().load(std::memory_order_relaxed); sig != 0) throw RenderInterrupted(sig);
            const size_t n = file->read(block.data(), static_cast<size_t>(std::min<uint64_t>(BLOCK_FRAMES, frames - done)));
            // Without this a file that ends early would keep the loop turning forever.
            if (n == 0) throw StereoFileError(request.input + " ends before its announced length");
            chain.add(block.data(), n);
            levels(block.data(), n);
            done += n;
            progress.update(static_cast<double>(done) / rate);
        }
        // The chain is finished before the writers are, so that anything it still hands to the
        // callbacks reaches an open file.
        chain.finish();
        // The time covers reading, decoding and the writes made by the callbacks, but not the plot
        // or the finishing of the files.
        rendered.render_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        progress.finish();
        windows = report_analyser.finish(0, 0);
        if (decode_out) {
            decode_out->finish();
            info.files.emplace_back("decode", request.decode);
        }
        if (ears_out) {
            ears_out->finish();
            info.files.emplace_back("headphones", request.headphones);
        }
        if (plot_out) {
            const std::vector<Window> plot_windows = plot_recorder->windows(rendered);
            write_text(*plot_out, plot_svg(rendered, plot_windows, {}, "z3d-render: " + request.input, chain.steering(1)));
            info.files.emplace_back("plot", request.plot);
        }
        // Every output is complete: now they take their names.
        if (decode_out) decode_out->commit();
        if (ears_out) ears_out->commit();
        if (plot_out) plot_out->commit();
    } catch (const RenderInterrupted& e) {
        progress.finish();
        err << "z3d-render: interrupted by " << signal_name(e.signal()) << "; no output was written\n";
        // SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143.
        return 128 + e.signal();
    } catch (const StereoFileError& e) {
        progress.finish();
        err << "z3d-render: --listen: " << e.what() << "; no output was written\n";
        return EXIT_BAD_INPUT;
    } catch (const RenderError& e) {
        progress.finish();
        err << "z3d-render: " << e.what() << "\n";
        return EXIT_BAD_INPUT;
    }

    // This counts samples clipped on reading the input; the loop below reports those clipped in
    // the outputs.
    if (const uint64_t clipped = file->clipped(); clipped > 0) {
        err << "z3d-render: warning: " << clipped << " samples of " << request.input
            << " lay beyond full scale and were clipped to it\n";
    }
    for (const auto& [count, what] :
         {std::pair{request.decode.empty() ? 0 : chain.decode_clipped(), "decode"},
          std::pair{request.headphones.empty() ? 0 : chain.headphones_clipped(), "headphone render"}}) {
        if (count > 0) {
            err << "z3d-render: warning: " << count << " samples of the " << what
                << " went beyond full scale and were clipped\n";
        }
    }
    info.peak_memory = peak_memory_bytes();
    info.decode_mode = mode_name(request.mode);
    info.steering = chain.steering(0);
    report_out << (request.json_report ? json_report(rendered, windows, info) : text_report(rendered, windows, info));
    // The stream may hold text back, so a failed write shows in its state only after the flush.
    // The files have their names by now and stay, even though the status tells of a failure.
    report_out.flush();
    if (!report_out) {
        err << "z3d-render: the report could not be written to standard output (the files are written)\n";
        return EXIT_BAD_INPUT;
    }
    return EXIT_DONE;
}

} // namespace render
