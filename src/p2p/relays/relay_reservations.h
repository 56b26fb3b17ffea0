// Keeping up to three live relay reservations. Candidates come from what the node knows: the
// relay bases of identified relays, its live relay connections and the stored bootstrap nodes;
// a relay that cools down or a base that backs off is passed over. The better base of a relay
// is connected first (one dial per base in 20 s) and the reservation follows on the fresh
// connection; a relay connected over a worse base has those connections closed first.
// Renewing a held slot before it runs out is the relay client's (libp2p/relay_listening.h);
// when a relay goes away its listener closes and the next upkeep round reserves elsewhere.
//
// The swarm operations go through RelaySwarmOps (the swarm in the node, stand-ins in tests).
// Runs on the node strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/swarm.h"
#include "libp2p/swarm_event.h"
#include "p2p/base/bootstrap_addrs.h"
#include "p2p/base/node_state.h"

namespace halvo::p2p {

inline constexpr std::size_t kMaxLiveReservations = 3;
inline constexpr std::chrono::seconds kRelayBaseDialLease{20};
inline constexpr std::chrono::seconds kPendingReservationRenewAt{1800};
inline constexpr std::chrono::seconds kFailedListenRetry{90};

// The relay denial names looked for in the dial error's debug text of a circuit address, in
// the order they are tested.
inline constexpr std::string_view kRelayDenialNames[] = {
    "NoReservation", "CircuitReqDenied", "ReservationReqDenied", "ResourceLimitExceeded",
    "ResponseFromBehaviourCanceled"};

struct RelaySwarmOps {
  std::function<std::expected<libp2p::ConnectionId, libp2p::DialError>(libp2p::DialOpts)> dial;
  std::function<address::Expected<libp2p::ListenerId>(const Multiaddr&)> listen;
  std::function<void(libp2p::ConnectionId)> close;
};

// Where a candidate was learned; lower sorts first.
enum class RelayOrigin : std::uint8_t { IdentifiedRelay = 0, LiveConnection = 1, StoredNode = 2 };

struct RelayCandidate {
  Multiaddr base;
  PeerId relay;
  RelayOrigin origin = RelayOrigin::IdentifiedRelay;

  friend bool operator==(const RelayCandidate&, const RelayCandidate&) = default;
};

// New reservation attempts one round may start: 3 minus the live count when forced or outside
// idle pacing, else 1 while fewer than 3 are live; never negative.
[[nodiscard]] std::size_t relay_attempt_budget(std::size_t live, bool force,
                                               bool background_idle) noexcept;

// The candidates without repeats of (relay, address), by origin, then dial tier, then text;
// untrusted stored nodes, cooling relays and backing-off bases are left out.
[[nodiscard]] std::vector<RelayCandidate> collect_relay_candidates(
    const NodeState& state, const std::vector<BootstrapDialTarget>& stored);

// "relay@kind#tierN:address".
[[nodiscard]] std::string relay_candidate_label(const RelayCandidate& candidate);
// The labels of the first 8 candidates joined by " | ".
[[nodiscard]] std::string describe_relay_candidates(const std::vector<RelayCandidate>& candidates);

// <base>/p2p/<relay>/p2p-circuit.
[[nodiscard]] Multiaddr circuit_listen_addr(const Multiaddr& base, const PeerId& relay);

// One upkeep round over the relays (see the file comment); returns the attempts started.
std::size_t run_relay_reservation_round(NodeState& state, const RelaySwarmOps& ops,
                                        const std::vector<BootstrapDialTarget>& stored, bool force,
                                        bool background_idle);

// Reserves on a connection to the relay that just came up over `base`, when the relay's record
// and its other connections allow.
void reserve_on_fresh_connection(NodeState& state, const RelaySwarmOps& ops, const PeerId& relay,
                                 const Multiaddr& base);

// Dials <base>/p2p/<relay> unless a dial of that base started within 20 s; true when a dial was
// started or one is already under way.
bool dial_relay_base(NodeState& state, const RelaySwarmOps& ops, const PeerId& relay,
                     const Multiaddr& base);

// A circuit dial to `peer` over `route` that the relay refused (the error text names a refusal):
// the route leaves the peer's cached signed presence, and the entry goes with its last route.
void drop_refused_circuit_route(NodeState& state, const PeerId& peer, const Multiaddr& route,
                                std::string_view error);

}  // namespace halvo::p2p
