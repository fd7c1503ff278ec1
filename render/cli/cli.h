// The z3d-render command line.
#ifndef Z3D_RENDER_CLI_H
#define Z3D_RENDER_CLI_H

#include <ostream>

namespace render {

// Exit codes: 0 done, 1 bad input or a failed render, 2 a usage error,
// 128 + the signal's number when SIGINT or SIGTERM stopped the render.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_BAD_INPUT = 1;
constexpr int EXIT_USAGE = 2;

// Runs the command: the report goes to `out` (or its file), messages to
// `err`, and a progress line too when `err_is_terminal`.
int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool err_is_terminal);
// The same with `err` taken for no terminal, as a stream of the caller's is.
int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

} // namespace render

#endif // Z3D_RENDER_CLI_H
