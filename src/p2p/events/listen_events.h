// The node's listen addresses and the relay reservations behind its circuit listeners: the
// advertised routes (what presence announcements publish) follow the new and expired addresses;
// a circuit listener that reports an address makes its reservation active, and one that closes
// ends it (pending, failed or expired), is stored, and an active loss starts a replacement.
// Also the relay client's events (a reservation accepted or renewed).
//
// Runs on the node strand; the store steps are awaited on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libp2p/relay_listening.h"
#include "libp2p/swarm_event.h"
#include "p2p/base/context.h"

namespace halvo::p2p {

// A reservation accepted or renewed is due for renewal this long after.
inline constexpr std::chrono::seconds kReservationRenewAfter{1800};
// A reservation that failed while pending may be tried again this long after.
inline constexpr std::chrono::seconds kReservationFailedRetry{90};

Task<void> on_new_listen_addr(NodeContext& ctx, const libp2p::NewListenAddr& event);
Task<void> on_expired_listen_addr(NodeContext& ctx, const libp2p::ExpiredListenAddr& event);
Task<void> on_listener_closed(NodeContext& ctx, const libp2p::ListenerClosed& event);
Task<void> on_relay_client_event(NodeContext& ctx, const libp2p::RelayClientEvent& event);

// The node's circuit addresses through the relay: each stored address of the relay followed by
// /p2p/<relay>/p2p-circuit/p2p/<local>, dialable, without repeats, in dial order. Blocks on the
// store.
[[nodiscard]] std::vector<Multiaddr> circuit_addrs_via_relay(const NodeContext& ctx,
                                                             const PeerId& relay);

}  // namespace halvo::p2p
