// Upkeep of the helper-node links as the node's steps and follow-ups: relay reservations,
// bootstrap reconnects and the Kademlia routing-table refresh. Each hands the node's swarm to
// the strand-side logic of bootstrap_lanes.h, bootstrap_reconnect.h and relay_reservations.h.
// Runs on the node strand.
#pragma once

#include "p2p/base/context.h"

namespace halvo::p2p {

// One relay upkeep round (stored bootstrap addresses read on the blocking pool).
Task<void> maintain_relay_reservations(NodeContext& ctx, bool force, bool background_idle);
// The same round, answering the number of reservation attempts it started (0 when a node
// reachable from outside skips an unforced round).
Task<std::uint64_t> run_relay_reservation_upkeep(NodeContext& ctx, bool force,
                                                 bool background_idle);
// Dials the stored bootstrap nodes (bootstrap_reconnect.h).
Task<void> reconnect_bootstrap_nodes(NodeContext& ctx);
// Starts a Kademlia bootstrap (a lookup of the node's own key and of random keys of the far
// buckets) that refreshes the routing table; the node is a client only. Refused, and only
// logged, while the routing table is empty.
Task<void> start_kad_refresh(NodeContext& ctx);

// Follow-ups of the swarm-event handling.
// A reservation on a relay connection that just came up, on its base address.
Task<void> reserve_on_fresh_relay_connection(NodeContext& ctx, const PeerId& relay,
                                             const Multiaddr& base);
// Withdraws a circuit route a relay denied (debug text of the dial error).
Task<void> handle_relay_reservation_error(NodeContext& ctx, const PeerId& peer,
                                          const Multiaddr& addr, std::string_view error_debug);
// Cools a bootstrap node's dial lane for 30 s. `lane` empty: its dial failed, so the lane of the
// dial in flight cools and the replies waiting for that dial hear PeerNotReachable.
Task<void> cool_bootstrap_dial_lane(NodeContext& ctx, const PeerId& peer, std::string_view lane,
                                    std::string_view reason);

}  // namespace halvo::p2p
