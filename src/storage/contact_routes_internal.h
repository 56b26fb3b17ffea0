// Route predicates on already parsed addresses, for callers that look at many rows of one peer
// (ranking parses the peer id once and each stored address once).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "storage/contact_routes.h"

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
// lan_endpoint_of for a parsed address.
[[nodiscard]] std::optional<LanEndpoint> lan_endpoint(const address::Multiaddr& addr);

// One peer's routes looked at together: the peer parsed once, its /p2p component checked once
// and its canonical text made once, so that no stored address decodes the peer id again.
class PeerRoutes {
 public:
  // None when the peer id does not parse.
  [[nodiscard]] static std::optional<PeerRoutes> make(std::string_view peer_id);

  [[nodiscard]] const address::PeerId& peer() const noexcept { return peer_; }

  // route_facts of the address the text parses to, or none when it does not parse. A text that
  // ends with "/p2p/<this peer's id as given>" (canonical stored routes do) is parsed without
  // that component, which adds no fact and was checked in make().
  [[nodiscard]] std::optional<RouteFacts> facts_of(std::string_view text) const;
  // lan_endpoint_of(text), parsed the same way as facts_of.
  [[nodiscard]] std::optional<LanEndpoint> lan_endpoint_of(std::string_view text) const;

  // normalize_route_multiaddr(text, peer id) without decoding or encoding the peer id again.
  [[nodiscard]] std::optional<std::string> canonical_text(std::string_view text) const;

 private:
  PeerRoutes(address::PeerId peer, std::string suffix, bool suffix_parses)
      : peer_(std::move(peer)), suffix_(std::move(suffix)), suffix_parses_(suffix_parses) {}

  // The text parsed into scratch_, without a trailing "/p2p/<this peer>" (see facts_of).
  [[nodiscard]] bool parse_without_own_suffix(std::string_view text) const;

  address::PeerId peer_;
  std::string suffix_;             // "/p2p/" and the peer id as given
  bool suffix_parses_;             // whether suffix_ alone parses as an address
  mutable std::string peer_text_;  // the peer's canonical text (PeerId::to_string), once needed
  // The address facts_of parses into, its storage reused from text to text.
  mutable address::Multiaddr scratch_;
};

}  // namespace halvo::storage::detail
