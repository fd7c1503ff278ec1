// z3d-render's command line run in the test's own process, for the tests
// of what it says and writes that need no process of their own.
#ifndef Z3D_TESTS_RENDER_CLI_IN_PROCESS_H
#define Z3D_TESTS_RENDER_CLI_IN_PROCESS_H

#include <ostream>
#include <string>
#include <vector>

#include "cli.h"

// Runs z3d-render with `args` after its name; what it writes to standard
// output and error goes to `out` and `err`. Returns its exit status.
inline int run_in_process(std::vector<std::string> args, std::ostream& out, std::ostream& err) {
    args.insert(args.begin(), "z3d-render");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return render::run_cli(static_cast<int>(argv.size()), argv.data(), out, err);
}

#endif // Z3D_TESTS_RENDER_CLI_IN_PROCESS_H
