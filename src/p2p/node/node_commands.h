// The command router: executes one NodeCommand on the node strand through one file
// per command family in dispatch/: dial_commands.h (explicit dials and bootstrap probes),
// protocol_requests.h (dial-on-demand requests), direct_message_commands.h (direct messages),
// lifecycle_commands.h (background flag and reconnects), read_receipt_send.h (read receipts,
// retried instead of answered). Every command with a reply slot is answered exactly once; work
// parked in the node state answers PeerNotReachable when it is dropped (parked_work.h). Runs on
// the node strand.
#pragma once

#include "p2p/base/commands.h"
#include "p2p/base/context.h"
#include "p2p/dispatch/dispatch_steps.h"

namespace halvo::p2p {

// Executes a command other than Shutdown (the run loop ends on that one itself; here it does
// nothing). RefreshPresence does nothing until signed presence comes.
Task<void> dispatch_node_command(NodeContext& ctx, NodeCommand command);
Task<void> dispatch_node_command_with(NodeContext& ctx, NodeCommand command,
                                      const DispatchSteps& steps);

}  // namespace halvo::p2p
