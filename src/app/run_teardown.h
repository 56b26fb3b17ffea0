// The program's tear-down after the shell's loop has ended, in the order the parts' users
// require:
//   1. the node's UI events, detached from the shell (dropped from then on) and the stop-signal
//      waiter, both of which call into the shell;
//   2. the tray and the media server's serving (its objects stay for the answers still queued);
//   3. the shell, which joins its command threads, so nothing posts to the blocking pool after;
//   4. the blocking pool, whose queued work (media requests, asynchronous commands, the warm-up)
//      finishes and answers;
//   5. the media server, now that no answer can reach it;
//   6. the node, asked to stop within 5 s.
#pragma once

#include "app/program.h"

namespace halvo::app {

// Returns the process exit status for the shell loop's status: 1 when the loop failed
// (negative), otherwise that status.
[[nodiscard]] int tear_down(Program& program, int run_status);

}  // namespace halvo::app
