// The program's run, step by step: set-up (run_setup.h), the shell back end
// (shell_construction.h), the shell's event loop, then tear-down (run_teardown.h).
#pragma once

namespace halvo::app {

// Returns the process exit status: 0 after a normal exit, 1 when another instance holds the
// data folder or the shell cannot start, 101 for a failure to install logging.
int library_run(int argc, char** argv);

}  // namespace halvo::app
