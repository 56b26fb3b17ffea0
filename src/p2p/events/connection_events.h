// A connection established and a connection closed: the node's view of the peer (dials,
// connected keys, LAN connections, the route tracker and "chat-transport-changed", helper-node
// health, the bootstrap uplink, realtime-bridge state), the store (last seen, the successful
// route) and the work waiting for the peer.
//
// Runs on the node strand; store steps are awaited on the blocking pool.
#pragma once

#include "libp2p/swarm_event.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

Task<void> on_connection_established(NodeContext& ctx, const libp2p::ConnectionEstablished& event);
Task<void> on_connection_closed(NodeContext& ctx, const libp2p::ConnectionClosed& event);

}  // namespace halvo::p2p
