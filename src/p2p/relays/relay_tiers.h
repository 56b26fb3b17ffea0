// What the node knows of its live connections to one relay, read by the reservation upkeep and
// the connection logs: the best tier among them, closing the ones over worse bases before a
// reservation on a better one, the one-line summaries of those connections and of the pending
// reservation attempts, and whether a peer has a Noise-over-HTTPS (C-HTTP) endpoint.
// Runs on the node strand; pure over NodeState apart from the close requests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "libp2p/swarm_ids.h"
#include "p2p/base/node_state.h"

namespace halvo::p2p {

// The lowest dial tier among the bases of the relay's live connections; none without one.
[[nodiscard]] std::optional<std::uint8_t> best_relay_connection_tier(const NodeState& state,
                                                                     const PeerId& relay);

// Asks `close` to close every live connection of the relay whose base has a worse (higher)
// tier than `base` and forgets it; "closed lower-tier relay connections before reservation".
// True when at least one was closed.
bool close_lower_tier_relay_connections(NodeState& state,
                                        const std::function<void(libp2p::ConnectionId)>& close,
                                        const PeerId& relay, const Multiaddr& base);

// The relay's live connection bases as "kind#tierN:base" joined by " | ", or "none".
[[nodiscard]] std::string format_addr_list(const NodeState& state, const PeerId& relay);

// The relay's circuit listeners as "ListenerId(N)@kind#tierT:origin:Mms" joined by " | ", or
// "none"; origin is "fresh_connection" or "maintenance".
[[nodiscard]] std::string describe_pending_reservation_attempts(const NodeState& state,
                                                                const PeerId& relay);

// Whether one of the peer's learned addresses is a TLS WebSocket ("/tls/ws" or "/wss") on TCP
// port 443, where a C-HTTP exchange can reach it.
[[nodiscard]] bool peer_has_chttp_endpoint(const NodeState& state, const PeerId& peer);

}  // namespace halvo::p2p
