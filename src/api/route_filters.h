// Which stored addresses and bootstrap records may be used: the stored address texts that read as
// addresses, and the bootstrap records that may go into a catalogue shared with other peers. All
// are pure. (The address a message recipient is dialled at is the outbox's own rule,
// p2p::usable_target_route_address.)
#pragma once

#include <optional>
#include <string_view>

#include "address/multiaddr.h"
#include "storage/bootstrap_nodes.h"

namespace halvo::api {

// The text as an address; none (and nothing logged) when it is not one.
[[nodiscard]] std::optional<address::Multiaddr> parse_route_address(std::string_view text);

// Not blocked, and of the trust levels "official", "user_added", "official_seed" or
// "learned_from_verified_contact" exactly.
[[nodiscard]] bool is_catalog_shareable_node(const storage::BootstrapNodeView& node) noexcept;

}  // namespace halvo::api
