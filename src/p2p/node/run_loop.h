// The node's run loop: each pass waits on seven branches at once and hands exactly one ready
// branch to its handler before the next pass, so no two handlers overlap. The branches, in
// declaration order: the next node command, the next swarm event, and the watchdog, bridge,
// maintenance, mailbox and relay ticks (timers.h). Each pass looks at them from a random
// starting branch and then in cyclic order, so a busy branch (a flood of commands) cannot
// starve the others.
//
// The loop ends on a Shutdown command (logged: "swarm shutdown requested; leaving the event
// loop") or, silently, when every sender of the command channel is gone. Leaving drops the
// command receiver, so later sends fail at once.
//
// Threading: run it on the swarm's strand (ctx.swarm->executor()); it reads time from
// ctx.clock only, so a test drives it on virtual time.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>

#include "core/channel.h"
#include "p2p/base/context.h"
#include "p2p/node/steps.h"
#include "p2p/node/timers.h"

namespace halvo::p2p {

enum class Branch : std::size_t {
  Command,
  SwarmEvent,
  Watchdog,
  Bridge,
  Maintenance,
  Mailbox,
  Relay,
};
inline constexpr std::size_t kBranchCount = 7;

enum class LoopExit {
  Shutdown,        // the Shutdown command came
  CommandsClosed,  // every command sender is gone
};

// Draws the starting branch of a pass, uniform in 0 to 6.
using BranchStart = std::function<std::size_t()>;
[[nodiscard]] BranchStart random_branch_start();

// The first ready branch at or after `start`, in cyclic order; none when nothing is ready.
[[nodiscard]] std::optional<Branch> pick_branch(const std::array<bool, kBranchCount>& ready,
                                                std::size_t start);

// Runs until a Shutdown command or the end of the command channel. `timers` must have been
// created at start (their first ticks taken).
Task<LoopExit> run_loop(NodeContext& ctx, core::Receiver<NodeCommand> commands, NodeTimers& timers,
                        const NodeSteps& steps, BranchStart start = random_branch_start());

}  // namespace halvo::p2p
