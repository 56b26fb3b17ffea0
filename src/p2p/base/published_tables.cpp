/*
 * Copies node state changes into lock-guarded tables for other readers. When a lock cannot be
 * taken, the publish functions skip the update and report nothing. Adding and removing build their
 * keys the same way, so an entry can be found again.
 */
#include "p2p/base/published_tables.h"

namespace halvo::p2p {

std::string_view reachability_text(Reachability value) noexcept {
  switch (value) {
    case Reachability::Public:
      return "public";
    case Reachability::Private:
      return "private";
    case Reachability::Unknown:
      break;
  }
  // Sits outside the switch so that a value matching no enumerator also yields a text.
  return "unknown";
}

std::string connected_peer_key(const PeerId& peer) {
  return std::string(kLibp2pPeerKeyPrefix) + peer.to_string();
}

NodePublishedTables::NodePublishedTables(const core::Clock& clock)
    : listen_addresses(std::make_shared<ListenAddressSet>("listen addresses lock poisoned")),
      peer_channels(std::make_shared<SharedPeerRouteTracker>(kRouteTrackerPoisoned, clock)),
      presence(std::make_shared<SharedPresenceRegistry>(kPresenceRegistryPoisoned)) {}

void publish_listen_addr_added(NodePublishedTables& tables, const Multiaddr& addr) {
  if (auto set = tables.listen_addresses->lock())
    (*set)->insert(addr.to_string());
}

void publish_listen_addr_removed(NodePublishedTables& tables, const Multiaddr& addr) {
  if (auto set = tables.listen_addresses->lock())
    (*set)->erase(addr.to_string());
}

void publish_peer_connected(NodePublishedTables& tables, const PeerId& peer) {
  if (auto set = tables.connected_peers.lock())
    (*set)->insert(connected_peer_key(peer));
}

void publish_peer_disconnected(NodePublishedTables& tables, const PeerId& peer) {
  if (auto set = tables.connected_peers.lock())
    (*set)->erase(connected_peer_key(peer));
}

// Replaces the whole table, so a relay missing from records disappears from the published copy.
// After the swap, copy holds the old records, which are freed once the lock is released.
void publish_relay_reservations(NodePublishedTables& tables,
                                const PeerMap<RelayReservationRecord>& records) {
  // Built before the lock is taken, so the lock is held for the swap only.
  std::map<PeerId, RelayReservationRecord> copy;
  for (const auto& [relay, record] : records)
    copy.insert_or_assign(relay, record);
  if (auto published = tables.relay_reservations.lock())
    (*published)->swap(copy);
}

void publish_relay_reservations(NodeState& state) {
  publish_relay_reservations(*state.published, state.relays.reservations);
}

}  // namespace halvo::p2p
