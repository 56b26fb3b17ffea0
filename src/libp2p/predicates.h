// What a peer's advertised protocol list says about the helper roles it offers, and the choice
// of a peer's first address that does not go through a relay circuit.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "libp2p/address.h"

namespace halvo::libp2p {

// Each is true when some entry equals the role's protocol id exactly (whole text, same case).
[[nodiscard]] bool peer_supports_mailbox(std::span<const std::string> protocols);
[[nodiscard]] bool peer_supports_relay_hop(std::span<const std::string> protocols);
[[nodiscard]] bool peer_supports_bootstrap(std::span<const std::string> protocols);
[[nodiscard]] bool peer_supports_realtime_bridge(std::span<const std::string> protocols);

// The first address, in list order, with no /p2p-circuit component.
[[nodiscard]] std::optional<Multiaddr> first_non_circuit_address(
    std::span<const Multiaddr> addresses);

}  // namespace halvo::libp2p
