// Where the report goes, and its delivery once every other output has its
// name: to its own file (--report-file) and nowhere else; else to standard
// output, or to standard error while standard output carries audio (left
// out under --quiet, which keeps standard error for errors).
#ifndef Z3D_RENDER_REPORT_OUTPUT_H
#define Z3D_RENDER_REPORT_OUTPUT_H

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "console.h"
#include "output_file.h"

namespace render {

class ReportOutput {
public:
    // `file`: --report-file, "" for none (a name for standard output is
    // standard output). `audio_on_stdout`: an output takes standard output.
    ReportOutput(std::string file, bool audio_on_stdout, std::ostream& out, Console& console);
    ~ReportOutput();
    ReportOutput(const ReportOutput&) = delete;
    ReportOutput& operator=(const ReportOutput&) = delete;

    // "to FILE", "on standard output", ... for --verbose.
    std::string where() const;
    // False when the report goes nowhere (standard output carries audio
    // and --quiet keeps standard error for errors): what only the report
    // needs is then not measured.
    bool written() const;
    // Begins the file, so that one that cannot be made stops the render
    // before it starts. Throws RenderError (RenderInterrupted while a FIFO
    // waits for its reader).
    void open(const OutputFile::Notice& notice);
    // Writes the report through `write` and gives a file its name; a report
    // that cannot be written costs only itself. The exit status.
    int deliver(const std::function<void(std::ostream&)>& write);

private:
    std::string path_;
    bool to_file_;
    bool audio_on_stdout_;
    std::ostream& out_;
    Console& console_;
    std::unique_ptr<OutputFile> file_;
};

} // namespace render

#endif // Z3D_RENDER_REPORT_OUTPUT_H
