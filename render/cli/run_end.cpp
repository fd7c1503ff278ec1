// The ends of a run that did not go to its last line.
#include "run_end.h"

#include "exit_codes.h"
#include "interrupts.h"

namespace render {

int failed_run(const RenderError& e, Console& console) {
    const auto* stopped = dynamic_cast<const RenderInterrupted*>(&e);
    if (const int sig = stopped ? stopped->signal() : stop_flag().load(); sig != 0) {
        console.error("interrupted by " + signal_name(sig) + "; no output was written");
        return 128 + sig;
    }
    console.error(e.what());
    return EXIT_BAD_INPUT;
}

int stopped_after_outputs(Console& console) {
    const int sig = stop_flag().load();
    if (sig == 0) return 0;
    console.error("interrupted by " + signal_name(sig) + " once every output was written");
    return 128 + sig;
}

} // namespace render
