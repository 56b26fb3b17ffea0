// The program's run, step by step: set-up (run_setup.h), the shell back end
// (shell_construction.h), the shell's event loop, then tear-down (run_teardown.h).
#pragma once

#include <functional>

namespace halvo::app {

struct Program;

// Returns the process exit status: 0 after a normal exit, 1 when another instance holds the
// data folder or the shell cannot start, 101 for a failure to install logging.
int library_run(int argc, char** argv);

// The same run, with `on_shell_ready` called on the UI thread once the shell exists and just
// before its loop starts: the window tests drive the program's own window through it.
int library_run(int argc, char** argv, const std::function<void(Program&)>& on_shell_ready);

}  // namespace halvo::app
