// The relay domain's tables (relays/): the relay nodes, the circuit listeners through them and
// the live connections to them, the back-offs of relay bases and peers, the dial leases and the
// reservation record of each relay. Plain members of NodeState, touched only on the node strand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "p2p/base/address_class.h"
#include "p2p/base/node_tables.h"
#include "p2p/base/route_tracker.h"

namespace halvo::p2p {

// A circuit listener in place through a relay.
struct RelayListener {
  PeerId relay;
  Multiaddr base;
  Instant started_at;
  bool fresh_connection = false;  // opened on a fresh relay connection, not by the upkeep round
};

// A live connection to a relay or bootstrap node.
struct RelayConnection {
  PeerId peer;
  Multiaddr remote;
  Instant established_at;
};

// The state of one relay reservation, as the store's relay_reservations rows hold it.
enum class ReservationStatus : std::uint8_t { Pending, Active, Failed, Expired };
// "pending", "active", "failed", "expired".
[[nodiscard]] std::string_view reservation_status_text(ReservationStatus status) noexcept;

struct RelayReservationRecord {
  ReservationStatus status = ReservationStatus::Pending;
  WallTime reserved_at{};
  WallTime renew_at{};
  std::optional<std::string> last_error;

  // Active, both times set, no error.
  void mark_active(WallTime reserved, WallTime renew) {
    status = ReservationStatus::Active;
    reserved_at = reserved;
    renew_at = renew;
    last_error.reset();
  }
};

struct RelayState {
  // Relay nodes: identified peers that offer the relay hop protocol and are bootstrap nodes or
  // stored (trusted) relays; speaking the hop protocol alone does not make a relay.
  PeerSet handles{kMaxPeers};
  BoundedMap<std::uint64_t, RelayListener> listeners{kMaxRelayEntries};
  PeerMap<Instant> unhealthy{kMaxPeers};  // relay peer cool-downs
  BoundedMap<TransportBase, Instant> addr_backoffs{kMaxRelayEntries};
  BoundedMap<TransportBase, Instant> dial_leases{kMaxRelayEntries};
  // Live connections to relay and bootstrap nodes, by connection id.
  BoundedMap<ConnectionId, RelayConnection> connections{kMaxRelayEntries};
  // Per relay node, its relay base addresses in dial order.
  PeerMap<std::vector<Multiaddr>> base_addrs{kMaxPeers};
  // Consecutive failures of a relay base (saturating).
  BoundedMap<TransportBase, std::uint32_t> base_failure_streaks{kMaxRelayEntries};
  // The reservation record of each relay peer.
  PeerMap<RelayReservationRecord> reservations{kMaxPeers};
  // When the relay upkeep round last ran (node/timers.h).
  std::optional<Instant> last_round_at;
};

}  // namespace halvo::p2p
