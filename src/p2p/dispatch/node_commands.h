// The command dispatcher: executes one NodeCommand on the node strand, one file
// per command family: dial_commands.h (explicit dials and bootstrap probes),
// protocol_requests.h (dial-on-demand requests), direct_message_commands.h (direct messages),
// lifecycle_commands.h (background flag and reconnects), read_receipt_send.h (read receipts,
// retried instead of answered). Every command with a reply slot is answered exactly once; work
// parked in the node state answers PeerNotReachable when it is dropped (parked_work.h). Runs on
// the node strand.
#pragma once

#include <functional>

#include "p2p/base/commands.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

// The maintenance operations the arms start, replaceable by a test.
struct DispatchSteps {
  std::function<Task<void>(NodeContext&)> reconnect_bootstrap_nodes;
  std::function<Task<void>(NodeContext&)> recover_realtime_bridge;
  // Answers the number of reservation attempts the round started.
  std::function<Task<std::uint64_t>(NodeContext&, bool force, bool background_idle)>
      maintain_relay_reservations;

  [[nodiscard]] static DispatchSteps defaults();
};

// Executes a command other than Shutdown (the run loop ends on that one itself; here it does
// nothing). RefreshPresence does nothing until signed presence comes.
Task<void> dispatch_node_command(NodeContext& ctx, NodeCommand command);
Task<void> dispatch_node_command_with(NodeContext& ctx, NodeCommand command,
                                      const DispatchSteps& steps);

}  // namespace halvo::p2p
