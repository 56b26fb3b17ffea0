// Which of the node's addresses and a contact's routes are offered to others: the primary
// listen address an invite carries, the relay circuit it offers, and the public routes of a
// contact named in a route-query answer. Pure functions over lists; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "address/multiaddr.h"
#include "storage/bootstrap_nodes.h"

namespace halvo::p2p {

using address::Multiaddr;

// A listen address text that is never offered: it holds "/ip4/0.0.0.0/", "/ip4/127.",
// "/ip6/::/", "/ip6/::1/" or "/ip6/fe80:" (plain substring tests, slashes included).
[[nodiscard]] bool is_local_listen_addr(std::string_view text);

// The class of an invite address, smaller first: 0 TCP on a private IPv4 (RFC 1918) or IPv6
// unique-local host, 1 other TCP (host names included), 2 no TCP, 3 not a multiaddress, 4 a
// relay circuit.
[[nodiscard]] int invite_addr_class(std::string_view text);

// The non-local listen address of the least class, ties to the smaller text, then the first.
[[nodiscard]] std::optional<std::string> pick_primary_listen_addr(
    std::span<const std::string> listen_addrs);

// A relay's rank values from its stored record, compared in this order (smaller first).
struct BootstrapRelayRank {
  int source_rank = 4;  // 0 user-chosen, 1 official, 2 other sources, 4 not a usable record
  int unseen = 1;       // 0 when the record has a last-seen time
  std::int64_t minus_last_seen = 0;
  std::int64_t failures_minus_successes = 0;

  friend auto operator<=>(const BootstrapRelayRank&, const BootstrapRelayRank&) = default;
};
[[nodiscard]] BootstrapRelayRank bootstrap_relay_rank(const storage::BootstrapNodeView& row);

struct RelayCircuitCandidate {
  int reservation_rank = 2;  // 0 active, 1 pending, 2 none, 3 failed or expired
  BootstrapRelayRank relay;
  std::string relay_peer_id;
  std::string addr;

  friend auto operator<=>(const RelayCircuitCandidate&, const RelayCircuitCandidate&) = default;
};

// The relay circuit an invite offers: among the texts holding "/tcp/" and a "p2p" component
// two places before "p2p-circuit", the one of least (reservation rank, relay rank, relay text,
// address text); the earlier on a tie. `ranks` maps relay peer id texts to reservation ranks;
// `bootstrap` holds the usable stored nodes by peer id text (blocked ones are not used).
[[nodiscard]] std::optional<RelayCircuitCandidate> pick_relay_circuit_route(
    std::span<const std::string> candidates, const std::unordered_map<std::string, int>& ranks,
    const std::unordered_map<std::string, storage::BootstrapNodeView>& bootstrap);

// Reachable from the internet: some IP host that is not loopback, unspecified, private,
// link-local or unique-local, a host name, or a relay circuit, and no IP host that is one of
// those. A circuit through a private relay address is not public.
[[nodiscard]] bool is_public_addr(const Multiaddr& addr);

// At most `max` public routes of the ranked texts, in rank order and canonical text.
[[nodiscard]] std::vector<std::string> public_route_texts(std::span<const std::string> ranked,
                                                          std::size_t max);

}  // namespace halvo::p2p
