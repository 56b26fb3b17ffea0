// Builds the shell back end: the command dispatcher over the blocking pool, the embedded page
// (checked on a thread with a large stack), the window rules and the media scheme, then either
// the GTK window (with its tray) or, without a display or with --halvo-serve, the loopback server
// whose address is printed on standard output.
#pragma once

#include <optional>

#include "app/program.h"

namespace halvo::app {

// Sets program.shell. Returns the exit status when the program ends here: 101 when the page
// cannot be unpacked (or its thread cannot start), 1 when the shell cannot start.
[[nodiscard]] std::optional<int> construct_shell(Program& program, int argc, char** argv);

}  // namespace halvo::app
