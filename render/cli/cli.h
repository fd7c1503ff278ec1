// The z3d-render command line: the one call that runs it, ending with one
// of the exit codes.
#ifndef Z3D_RENDER_CLI_H
#define Z3D_RENDER_CLI_H

#include <ostream>

#include "exit_codes.h"

namespace render {

// Runs the command: the report goes to `out` (or its file), messages to
// `err`, and a progress line too when `err_is_terminal`.
int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool err_is_terminal);
// The same with `err` taken for no terminal, as a stream of the caller's is.
int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

} // namespace render

#endif // Z3D_RENDER_CLI_H
