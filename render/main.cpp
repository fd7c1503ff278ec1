// z3d-render's entry: the standard streams made safe, the command line run,
// and an end by the signal that stopped a render.
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "cli.h"
#include "interrupts.h"
#include "standard_streams.h"

int main(int argc, char** argv) {
    render::reserve_standard_streams();
    const int code = render::run_cli(argc, argv, std::cout, std::cerr, ::isatty(STDERR_FILENO) != 0);
    // Stopped by a signal once the outputs were cleaned up: end by that
    // signal, so that a shell or a script sees what stopped it.
    if (code > 128 && render::stop_signal(code - 128)) {
        std::signal(code - 128, SIG_DFL);
        std::raise(code - 128);
    }
    return code;
}
