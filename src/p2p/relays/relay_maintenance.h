// Upkeep of the helper-node links: relay reservations, bootstrap reconnects and the Kademlia
// routing-table refresh.
// Runs on the node strand.
#pragma once

#include "p2p/node/context.h"

namespace halvo::p2p {

// Each is not built yet and does nothing.
Task<void> maintain_relay_reservations(NodeContext& ctx, bool force, bool background_idle);
Task<void> reconnect_bootstrap_nodes(NodeContext& ctx);
// Starts a lookup of the node's own key (the node is a Kademlia client only).
Task<void> start_kad_refresh(NodeContext& ctx);

}  // namespace halvo::p2p
