// The relay domain's tables (relays/): the relay nodes, the circuit listeners through them and
// the live connections to them, the back-offs of relay bases and peers, the dial leases and the
// reservation record of each relay. Plain members of NodeState, touched only on the node strand.
// Other rooms (the swarm-event handlers, the dial and peer choices) reach them through the
// functions of RelayState; the health tables are reached through nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// A relay peer cools down this long after a failure; a relay base 180 s x 2^min(streak - 1, 8),
// at most kRelayBaseCooldownMax.
inline constexpr std::chrono::seconds kRelayPeerCooldown{180};
inline constexpr std::chrono::seconds kRelayBaseCooldownMax{1800};

// A relay base's back-off after a failure: the failures in a row and the cool-down they earn.
struct BaseBackOff {
  std::uint32_t streak = 0;
  std::chrono::seconds cooldown{0};
};

// What the reservation record of a relay became when a listener through it closed.
struct ClosedListenerReservation {
  std::optional<ReservationStatus> previous;  // none: no record, nothing was written
  ReservationStatus status = ReservationStatus::Expired;
  WallTime renew_at{};
  std::int64_t reserved_for_ms = 0;
};

struct RelayState {
  // ---- relay nodes ----
  [[nodiscard]] bool is_relay(const PeerId& peer) const { return handles.contains(peer); }
  // An identified peer that offers the relay hop protocol and is a bootstrap node or a stored
  // relay is a relay node from now on, with its relay bases in dial order.
  void note_relay(const PeerId& peer, std::vector<Multiaddr> bases);

  // ---- connections ----
  // A connection to a relay or bootstrap node came up at `now`.
  void note_connected(ConnectionId id, const PeerId& peer, const Multiaddr& remote, Instant now);
  // The connection closed: its record, when it was one of a relay or bootstrap node.
  std::optional<RelayConnection> note_closed(ConnectionId id);
  // The live connections to the relay whose remote address, cut before the peer suffix, is
  // `base`, by connection id.
  [[nodiscard]] std::vector<ConnectionId> connections_on_base(const PeerId& relay,
                                                              const Multiaddr& base) const;
  // The base of another live connection to the relay to reserve on: lowest dial tier, then the
  // one established last; bases that back off at `now` are passed over.
  [[nodiscard]] std::optional<Multiaddr> re_reservation_base(const PeerId& relay,
                                                             Instant now) const;

  // ---- health ----
  // A connection to the relay base came up: its dial lease, failure streak and back-off end.
  // Whether a back-off was running.
  bool note_base_reached(const PeerId& relay, const Multiaddr& base);
  // The relay base failed at `now`: its failure streak rises (saturating) and it backs off for
  // the streak's cool-down.
  BaseBackOff back_off_base(const PeerId& relay, const Multiaddr& base, Instant now);
  // The relay base backs off until `until`, whatever its streak.
  void back_off_base_until(const PeerId& relay, const Multiaddr& base, Instant until);
  // The relay peer cools down until `until`, replacing an earlier cool-down.
  void cool_down_peer(const PeerId& relay, Instant until);
  // A connection to the relay peer came up: its cool-down ends; whether one was running.
  bool end_peer_cooldown(const PeerId& relay) { return unhealthy_.erase(relay); }
  // The time left at `now` while the transport base of (relay, base) backs off; none otherwise.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> base_backoff_remaining(
      const PeerId& relay, const Multiaddr& base, Instant now) const;
  // The time left at `now` while the relay peer cools down; none otherwise.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> peer_cooldown_remaining(const PeerId& relay,
                                                                                Instant now) const;
  // The failures in a row of the relay base (0 when it has none).
  [[nodiscard]] std::uint32_t base_failure_streak(const PeerId& relay, const Multiaddr& base) const;
  // Takes the dial lease of the relay base until `until` unless one still runs at `now`; the
  // time the running lease has left when it does.
  std::optional<std::chrono::nanoseconds> claim_dial_lease(const PeerId& relay,
                                                           const Multiaddr& base, Instant now,
                                                           Instant until);

  // ---- listeners and reservations ----
  [[nodiscard]] const RelayListener* listener(std::uint64_t id) const { return listeners.find(id); }
  // The listener closed: its record, when it was one through a relay.
  std::optional<RelayListener> take_listener(std::uint64_t id) { return listeners.take(id); }
  // The first listener through the relay, with its id.
  [[nodiscard]] std::optional<std::pair<std::uint64_t, RelayListener>> first_listener_through(
      const PeerId& relay) const;
  // A listener through the relay whose base tier is at most `tier`.
  [[nodiscard]] bool has_listener_within_tier(const PeerId& relay, std::uint8_t tier) const;
  [[nodiscard]] const RelayReservationRecord* reservation(const PeerId& relay) const {
    return reservations.find(relay);
  }
  // A listen address through the relay became active at `now`: its reservation record, when
  // there is one, is active since then. Whether there was one.
  bool note_listen_addr_active(const PeerId& relay, WallTime now);
  // The relay accepted a reservation at `now`, to be renewed at `renew_at`.
  void note_reservation_accepted(const PeerId& relay, WallTime now, WallTime renew_at) {
    reservations.get_or_insert(relay).mark_active(now, renew_at);
  }
  // A listener through the relay closed at `now` for `reason` (after take_listener): a pending
  // reservation stays pending while another listener through the relay remains and fails
  // otherwise, retried after `failed_retry`; any other expires. The record keeps the reason.
  ClosedListenerReservation settle_closed_listener(const PeerId& relay, WallTime now,
                                                   const std::string& reason,
                                                   std::chrono::seconds failed_retry);

  // Relay nodes: identified peers that offer the relay hop protocol and are bootstrap nodes or
  // stored (trusted) relays; speaking the hop protocol alone does not make a relay.
  PeerSet handles{kMaxPeers};
  BoundedMap<std::uint64_t, RelayListener> listeners{kMaxRelayEntries};
  // Live connections to relay and bootstrap nodes, by connection id.
  BoundedMap<ConnectionId, RelayConnection> connections{kMaxRelayEntries};
  // Per relay node, its relay base addresses in dial order.
  PeerMap<std::vector<Multiaddr>> base_addrs{kMaxPeers};
  // The reservation record of each relay peer.
  PeerMap<RelayReservationRecord> reservations{kMaxPeers};

 private:
  PeerMap<Instant> unhealthy_{kMaxPeers};  // relay peer cool-downs
  BoundedMap<TransportBase, Instant> addr_backoffs_{kMaxRelayEntries};
  BoundedMap<TransportBase, Instant> dial_leases_{kMaxRelayEntries};
  // Consecutive failures of a relay base (saturating).
  BoundedMap<TransportBase, std::uint32_t> base_failure_streaks_{kMaxRelayEntries};
};

}  // namespace halvo::p2p
