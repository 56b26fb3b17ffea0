// Which addresses the outbox worker hands to the node for one delivery target: the target's
// ranked address texts filtered to those that can reach the target, relayed ones limited to the
// best address of at most three relays, and at most 12 in all (at most 4 on private networks).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "storage/delivery_targets.h"

namespace halvo::p2p {

inline constexpr std::size_t kMaxDialTargetAddrs = 12;
inline constexpr std::size_t kMaxDialTargetRelays = 3;
inline constexpr std::size_t kMaxDialTargetPrivateAddrs = 4;

struct DialTarget {
  address::PeerId peer;
  std::vector<address::Multiaddr> addrs;  // in the target's order
  std::optional<std::string> device_id;
};

// Lower is preferred: 0 QUIC on udp/443, 1 TCP 443, 2 WebSocket on 443, 3 other QUIC, 4 the
// rest; read from the components before the first p2p or p2p-circuit component.
[[nodiscard]] int transport_class(const address::Multiaddr& addr);

// The address reaches its target through a relay: a p2p component right before p2p-circuit.
[[nodiscard]] std::optional<address::PeerId> relay_of(const address::Multiaddr& addr);

// An ip4 address in 10/8, 172.16/12, 192.168/16, 169.254/16 or 100.64/10, or an ip6 address in
// fe80::/10 or fc00::/7.
[[nodiscard]] bool is_private_network_addr(const address::Multiaddr& addr);

// The address to dial `target` at: the address itself when its last /p2p names the target, a
// relayed address ending in /p2p-circuit with /p2p/<target> appended; none for a text that is no
// address, an address through an unspecified, loopback or IPv6 link-local IP (logged at debug),
// or one that names no peer, another peer, or a relay without its circuit.
[[nodiscard]] std::optional<address::Multiaddr> usable_target_route_address(
    const address::PeerId& target, std::string_view text);

// None when the target's peer id does not read; an empty address list is still a target.
[[nodiscard]] std::optional<DialTarget> build_dial_target(const storage::DeliveryTarget& target);

}  // namespace halvo::p2p
