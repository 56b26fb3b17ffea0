// The program's start: logging, data folder and its single-instance lock, the shell back end
// with the embedded page and the command dispatcher, then the shell's event loop.
#pragma once

namespace halvo::app {

// Returns the process exit status: 0 after a normal exit, 1 when another instance holds the
// data folder or the shell cannot start, 101 for a failure to install logging.
int library_run(int argc, char** argv);

}  // namespace halvo::app
