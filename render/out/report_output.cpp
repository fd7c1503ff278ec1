// Where the report goes (its file, standard output or standard error) and its
// delivery.
#include "report_output.h"

#include "exit_codes.h"
#include "interrupts.h"
#include "output_stream.h"
#include "render_error.h"

namespace render {

// Settles the report's destination at construction and sends it there in deliver(). A real file
// name wins; otherwise the audio flag picks the console's stream or `out`. With a file, open()
// must come before deliver(), which goes by whether file_ exists: without it the report would go
// to a standard stream. `path_` is declared before `to_file_`, whose initialiser reads it after
// the move.
ReportOutput::ReportOutput(std::string file, bool audio_on_stdout, std::ostream& out, Console& console)
    : path_(std::move(file)),
      to_file_(!path_.empty() && !names_standard_output(path_)),
      audio_on_stdout_(audio_on_stdout),
      out_(out),
      console_(console) {}

ReportOutput::~ReportOutput() = default;

std::string ReportOutput::where() const {
    if (to_file_) return "to " + path_;
    if (!audio_on_stdout_) return "on standard output";
    return console_.shows_notes() ? "on standard error" : "left out (standard output carries audio)";
}

bool ReportOutput::written() const { return to_file_ || !audio_on_stdout_ || console_.shows_notes(); }

void ReportOutput::open(const OutputFile::Notice& notice) {
    // Written at the end, like the plot: spooled when written in place.
    if (to_file_) file_ = std::make_unique<OutputFile>(path_, false, notice);
}

int ReportOutput::deliver(const std::function<void(std::ostream&)>& write) {
    if (!file_) {
        // Leaves before `write` is called, so a report that goes nowhere is never made.
        if (!written()) return EXIT_DONE;
        std::ostream& to = audio_on_stdout_ ? console_.stream() : out_;
        write(to);
        to.flush();
        // Tested after the flush, so that a failure that only shows when buffered text goes out
        // counts too.
        if (!to) {
            console_.error(std::string("the report could not be written to standard ") +
                           (audio_on_stdout_ ? "error" : "output") + " (the files are written)");
            return EXIT_BAD_INPUT;
        }
        return EXIT_DONE;
    }
    int sig = 0;
    {
        // The block ends this stream before commit() is called on its file.
        OutputStream to(*file_);
        write(to);
        to.flush();
        sig = to.stop_signal();
        // A stream stopped by a signal is left to the interruption message below.
        if (!to && sig == 0) {
            console_.error((to.error().empty() ? "cannot write " + path_ : to.error()) + " (the other files are written)");
            return EXIT_BAD_INPUT;
        }
    }
    try {
        if (sig == 0) file_->commit();
    } catch (const RenderInterrupted& e) {
        // A signal during commit() ends like one during the writing.
        sig = e.signal();
    } catch (const RenderError& e) {
        console_.error(std::string(e.what()) + " (the other files are written)");
        return EXIT_BAD_INPUT;
    }
    if (sig != 0) {
        console_.error("interrupted by " + signal_name(sig) + " while the report was written; the other files are written");
        // The shell's convention: SIGINT, signal 2, gives 130.
        return 128 + sig;
    }
    return EXIT_DONE;
}

} // namespace render
