// The route classes that order a peer's dial candidates, the local-network filter, the peer's id
// appended where a candidate lacks it, and the choice of the relay circuits a signed presence
// announcement may carry. Pure functions; safe on any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"

namespace halvo::p2p {

using address::Multiaddr;
using address::PeerId;

// An IPv4 host in 10/8, 172.16/12, 192.168/16 or 169.254/16, or an IPv6 host in fc00::/7.
// Loopback, 100.64/10 and IPv6 link-local do not count.
[[nodiscard]] bool multiaddr_has_private_ip(const Multiaddr& addr);

// 0 private direct, 1 circuit (unrestricted), 2 direct QUIC-v1, 3 other direct, 4 circuit when
// the local network is restricted (a policy other than Standard).
[[nodiscard]] int route_class_of(const Multiaddr& addr, bool lan_restricted);

// Keeps only private-IP candidates when restricted, sorts by class and then by text bytewise
// (duplicates stay), and ends each address with the target's /p2p component.
[[nodiscard]] std::vector<Multiaddr> sort_dial_candidates_by_route_class(
    const PeerId& target, std::vector<Multiaddr> candidates, bool lan_restricted);

// The address unchanged when its last /p2p names the peer, else with "/p2p/<peer>" appended.
[[nodiscard]] Multiaddr dial_address_for_peer(const Multiaddr& addr, const PeerId& peer);

// At most 4 distinct circuit addresses whose last /p2p names the peer, in canonical text, sorted
// bytewise; texts are taken in order until 4 are held, and unparsable ones are skipped.
[[nodiscard]] std::vector<std::string> valid_circuit_routes(const PeerId& peer,
                                                            std::span<const std::string> texts);

}  // namespace halvo::p2p
