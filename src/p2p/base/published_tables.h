// The tables a running node publishes for the rest of the program: its listen addresses, its
// connected peers, its relay reservations, its reachability and the chat route of each peer.
// Each sits behind its own lock; the node writes them only on its strand, from the event
// handlers that change them, and the node handle (and the outbox worker, for the listen
// addresses) copies out of them without asking the node. A lock is held for one copy or one
// update only, never while calling out.
//
// The tables outlive the node: the handle keeps them by shared reference, so after the node
// has ended its snapshots read what was last published. A poisoned lock is not repaired: the
// node skips that update, and a reader answers the neutral value of its snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "p2p/base/node_state.h"
#include "p2p/base/presence_registry.h"
#include "p2p/base/route_tracker.h"

namespace halvo::p2p {

// The node's listen addresses as multiaddr texts, in text order. Shared with the outbox worker,
// whose jobs carry a copy as the sender's addresses.
using ListenAddressSet = core::Guarded<std::set<std::string>>;

// 0 public, 1 private, 2 unknown.
enum class Reachability : std::uint8_t { Public = 0, Private = 1, Unknown = 2 };
// "public", "private", "unknown".
[[nodiscard]] std::string_view reachability_text(Reachability value) noexcept;

// The text under which a libp2p connection to `peer` enters the connected-peer set.
[[nodiscard]] std::string connected_peer_key(const PeerId& peer);
inline constexpr std::string_view kLibp2pPeerKeyPrefix = "libp2p:";

struct NodePublishedTables {
  // `clock` stamps the channel records and must outlive the tables.
  explicit NodePublishedTables(const core::Clock& clock);

  std::shared_ptr<ListenAddressSet> listen_addresses;
  // One entry per connected peer: "libp2p:" followed by the peer id text.
  core::Guarded<std::set<std::string>> connected_peers{"connected peers lock poisoned"};
  // The reservation record of each relay peer, a copy of the node's own table.
  core::Guarded<std::map<PeerId, RelayReservationRecord>> relay_reservations{
      "relay reservations lock poisoned"};
  core::Guarded<Reachability> reachability{"reachability lock poisoned", Reachability::Unknown};
  // The chat route of each peer's open connections and its last live route.
  std::shared_ptr<SharedPeerRouteTracker> peer_channels;
  // The contacts' presence leases (base/presence_registry.h).
  std::shared_ptr<SharedPresenceRegistry> presence;
};

// ---- writers: node strand only; a poisoned lock skips the update ----
void publish_listen_addr_added(NodePublishedTables& tables, const Multiaddr& addr);
void publish_listen_addr_removed(NodePublishedTables& tables, const Multiaddr& addr);
void publish_peer_connected(NodePublishedTables& tables, const PeerId& peer);
void publish_peer_disconnected(NodePublishedTables& tables, const PeerId& peer);
// Replaces the published reservations with the node's current records.
void publish_relay_reservations(NodePublishedTables& tables,
                                const PeerMap<RelayReservationRecord>& records);
// The same with the state's relay reservation records, into its published tables.
void publish_relay_reservations(NodeState& state);

}  // namespace halvo::p2p
