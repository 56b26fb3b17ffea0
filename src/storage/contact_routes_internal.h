// Route predicates on already parsed addresses, for callers that look at many rows of one peer
// (ranking parses the peer id once and each stored address once).
#pragma once

#include <optional>

#include "address/multiaddr.h"
#include "address/peer_id.h"

namespace halvo::storage::detail {

// The canonical route of a parsed address for a parsed peer (see normalize_route_multiaddr).
[[nodiscard]] std::optional<address::Multiaddr> canonical_route(const address::Multiaddr& addr,
                                                                const address::PeerId& peer);
[[nodiscard]] bool is_private_lan(const address::Multiaddr& addr);

// What one walk over an address's components says about it as a route. Binding the address to
// a peer only appends a /p2p component, so whether it has a canonical form does not depend on
// the peer.
struct RouteFacts {
  bool canonical = false;  // some peer's canonical route can be made of it
  bool private_lan = false;
  bool relayed = false;
  bool quic_v1 = false;
};
[[nodiscard]] RouteFacts route_facts(const address::Multiaddr& addr);

}  // namespace halvo::storage::detail
