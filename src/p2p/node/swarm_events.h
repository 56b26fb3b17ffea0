// The swarm-event handler: hands each event of the node's swarm to the handler of its family
// (connections, dial failures, listen addresses, identify, ping, mDNS, the relay client, the
// own protocols) and releases the events the node ignores (incoming connections and their
// errors, listener errors, dialing, external address candidates) without a log line.
// Runs on the node strand; never concurrently with the command dispatcher.
#pragma once

#include "libp2p/swarm_event.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

Task<void> handle_swarm_event(NodeContext& ctx, libp2p::SwarmEvent event);

}  // namespace halvo::p2p
