// The program's set-up, before the shell exists: first the process-wide parts (the version
// flag, the stop signals, logging), then the data folder and its single-instance lock, the
// start-at-login entry, the profile warm-up, the application state with its node, and the media
// server.
#pragma once

#include <optional>

#include "app/program.h"

namespace halvo::app {

// Prints the version for --version, installs the stop-signal handlers and the process logger.
// Returns the exit status when the program ends here: 0 after the version, 101 when logging
// cannot be installed.
[[nodiscard]] std::optional<int> start_process(int argc, char** argv);

// Fills `program` up to the media server. Returns the exit status when the program ends here:
// 1 when another instance holds the data folder.
[[nodiscard]] std::optional<int> set_up(Program& program, int argc, char** argv);

}  // namespace halvo::app
