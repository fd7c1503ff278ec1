// Runs z3d-render as a child process, as a shell would, for the tests of
// what it does with its descriptors, signals and exit status.
#ifndef Z3D_TESTS_RENDER_CHILD_PROCESS_H
#define Z3D_TESTS_RENDER_CHILD_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct Finished {
    int status = 0;
    std::string out;
    std::string err;
};

struct ChildOptions {
    std::vector<std::string> args;     // after the program's name
    std::vector<std::string> env;      // NAME=value added to the environment
    std::string input;                 // written to its standard input
    // Instead of the pipe: standard input closed, or opened on this path.
    bool close_stdin = false;
    std::string stdin_path;
    rlim_t file_size_limit = RLIM_INFINITY;
    rlim_t address_space_limit = RLIM_INFINITY;
    // Called with the standard error read so far; may signal the child.
    std::function<void(pid_t, const std::string&)> on_err;
    // Called as soon as the child runs; may start a thread that signals it.
    std::function<void(pid_t)> on_start;
    bool close_stdout = false;         // starts it with descriptor 1 closed (>&-)
};

// Runs z3d-render as a child process, feeding its standard input and
// collecting its standard output and error. Gives up (SIGKILL, failure)
// after 60 s, well beyond any case here.
Finished run_renderer(const ChildOptions& o);

#endif // Z3D_TESTS_RENDER_CHILD_PROCESS_H
