// The swarm-event handler: listen addresses, connections, dial failures and the behaviours'
// events, on the node strand.
// Runs on the node strand.
#pragma once

#include "libp2p/swarm_event.h"
#include "p2p/node/context.h"

namespace halvo::p2p {

// Not built yet: the event is dropped.
Task<void> handle_swarm_event(NodeContext& ctx, libp2p::SwarmEvent event);

}  // namespace halvo::p2p
