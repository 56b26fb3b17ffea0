// The names, tiers and bases of multiaddresses that every dial and relay decision of the node
// reads: the transport kind, the dial tier that orders addresses from most to least promising,
// the transport base under which back-offs are kept, the peer suffix cut and the relay of a
// circuit address. Pure functions; safe on any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"

namespace halvo::p2p {

using address::Multiaddr;
using address::PeerId;

inline constexpr std::string_view kTransportQuic = "quic";
inline constexpr std::string_view kTransportWss = "wss";
inline constexpr std::string_view kTransportTcp = "tcp";
inline constexpr std::string_view kTransportOther = "other";

// "quic" with a /quic-v1 component; else "wss" with a WebSocket component (plain /ws counts);
// else "tcp" with a /tcp component; else "other". The pre-standard /quic is not QUIC here.
[[nodiscard]] std::string_view addr_transport_kind(const Multiaddr& addr);

// WebSocket over TLS: a /wss component, or /tls directly followed by /ws.
[[nodiscard]] bool is_wss_addr(const Multiaddr& addr);

// A dns, dns4 or dns6 host, an IPv4 host outside 10/8, 172.16/12, 192.168/16 and 169.254/16, or
// an IPv6 host outside fc00::/7. Loopback and link-local IPv6 count as public here: whether an
// address may be dialled at all is is_dialable_addr's question.
[[nodiscard]] bool addr_has_public_host(const Multiaddr& addr);

// Dial tier 0..11, lower first: 0 QUIC on UDP 443, 1 TCP 443 without TLS WebSocket, 2 TLS
// WebSocket on TCP 443, 3 other QUIC, 4 other TCP, 5 anything else; plus 6 without a public
// host. The last /tcp or /udp port counts.
struct DialClass {
  std::uint8_t tier = 0;
  std::string text;  // the canonical address text

  friend auto operator<=>(const DialClass&, const DialClass&) = default;
};
[[nodiscard]] DialClass classify_dial_addr(const Multiaddr& addr);

// Ascending by tier, ties by text compared bytewise.
void sort_by_dial_order(std::vector<Multiaddr>& addrs);

// The key of a peer's back-off and dial-lease tables: the kind, ":" and the port of the first
// /tcp or /udp component ("quic:443"), or the kind, ":" and the whole text without either.
struct TransportBase {
  PeerId peer;
  std::string text;

  friend bool operator==(const TransportBase&, const TransportBase&) = default;
};
[[nodiscard]] TransportBase addr_transport_and_port(const PeerId& peer, const Multiaddr& addr);

// Whether two addresses of one peer run over the same base: equal texts; both QUIC; else the
// same kind, the same TCP port (or neither has TCP) and the same tier.
[[nodiscard]] bool addrs_equivalent(const Multiaddr& a, const Multiaddr& b);

// The components before the first /p2p, /p2p-circuit or /memory; none when that part has no
// /tcp, /udp or /quic-v1 component.
[[nodiscard]] std::optional<Multiaddr> addr_without_peer_suffix(const Multiaddr& addr);

// The peer of the first /p2p component directly followed by /p2p-circuit: the relay of a
// circuit address. None for an address that is not such a circuit.
[[nodiscard]] std::optional<PeerId> relay_peer_of_circuit_addr(const Multiaddr& addr);

// Whether the address holds a /p2p-circuit component anywhere.
[[nodiscard]] bool is_circuit_addr(const Multiaddr& addr);

// Each address's canonical text, in order.
[[nodiscard]] std::vector<std::string> multiaddrs_to_texts(std::span<const Multiaddr> addrs);

}  // namespace halvo::p2p

template <>
struct std::hash<halvo::p2p::TransportBase> {
  std::size_t operator()(const halvo::p2p::TransportBase& base) const noexcept {
    return std::hash<halvo::address::PeerId>{}(base.peer) ^
           (std::hash<std::string>{}(base.text) * 31);
  }
};
