// Waking the outbox worker when a route to a peer opens or the node's reachability changes.
// The store steps run on the blocking pool; the wakes are queued from the node strand.
// Runs on the node strand.
#pragma once

#include <string_view>

#include "p2p/base/context.h"

namespace halvo::p2p {

// A strong route to the peer (a connection, an mDNS discovery): when outbox rows wait for it,
// their back-off is reset and one wake is queued; otherwise nothing happens.
Task<void> wake_peer_outbox_on_strong_route(NodeContext& ctx, const PeerId& peer,
                                            std::string_view reason);

// The node's own network changed (its reachability, a helper reached again, a listen address
// gained): rows parked for a network event and pending rows with no retry time or a short
// back-off (at most 300 s) become due now. `reason` is logged.
Task<void> reset_outbox_backoff_on_network_change(NodeContext& ctx, std::string_view reason);

// One wake per peer with pending or sent outbox rows.
Task<void> wake_all_pending_outbox_peers(NodeContext& ctx);

}  // namespace halvo::p2p
