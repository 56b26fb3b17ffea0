// Which stored addresses and bootstrap records may be used: the address a message recipient may
// be dialled at, the stored address texts that read as addresses, and the bootstrap records that
// may go into a catalogue shared with other peers. All are pure.
#pragma once

#include <optional>
#include <string_view>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "storage/bootstrap_nodes.h"

namespace halvo::api {

// The address to dial `target` at: the address itself when its last /p2p names the target, a
// relayed address ending in /p2p-circuit with /p2p/<target> appended; none for a text that is no
// address, an address through an unspecified, loopback or IPv6 link-local IP (logged at debug),
// or one that names no peer, another peer, or a relay without its circuit.
[[nodiscard]] std::optional<address::Multiaddr> usable_target_route_address(
    const address::PeerId& target, std::string_view text);

// The text as an address; none (and nothing logged) when it is not one.
[[nodiscard]] std::optional<address::Multiaddr> parse_route_address(std::string_view text);

// Not blocked, and of the trust levels "official", "user_added", "official_seed" or
// "learned_from_verified_contact" exactly.
[[nodiscard]] bool is_catalog_shareable_node(const storage::BootstrapNodeView& node) noexcept;

}  // namespace halvo::api
