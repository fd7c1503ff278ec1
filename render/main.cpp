#include <unistd.h>

#include <csignal>
#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
    const int code = render::run_cli(argc, argv, std::cout, std::cerr, ::isatty(STDERR_FILENO) != 0);
    // Stopped by SIGINT or SIGTERM once the outputs were cleaned up: end by
    // that signal, so that a shell or a script sees what stopped it.
    if (code == 128 + SIGINT || code == 128 + SIGTERM) {
        std::signal(code - 128, SIG_DFL);
        std::raise(code - 128);
    }
    return code;
}
