// The command dispatcher: executes one NodeCommand on the node strand.
// Runs on the node strand.
#pragma once

#include "p2p/node/commands.h"
#include "p2p/node/context.h"

namespace halvo::p2p {

// Executes a command other than Shutdown (the run loop ends on that one itself). Not built
// yet: a command is dropped, so an asker waiting on its reply sees the sender go.
Task<void> dispatch_node_command(NodeContext& ctx, NodeCommand command);

}  // namespace halvo::p2p
