// Multiaddresses (multiformats multiaddr): the binary form, the canonical text form, equality
// by bytes, and the component walks the node uses (last /p2p, position of /p2p-circuit).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "address/error.h"
#include "address/peer_id.h"
#include "core/bytes.h"

namespace halvo::address {

// The protocols this stack reads and writes, by their multicodec numbers.
enum class Protocol : std::uint32_t {
  Ip4 = 0x04,
  Tcp = 0x06,
  Ip6 = 0x29,
  Dns = 0x35,
  Dns4 = 0x36,
  Dns6 = 0x37,
  Dnsaddr = 0x38,
  Udp = 0x0111,
  P2pCircuit = 0x0122,
  P2p = 0x01a5,
  Tls = 0x01c0,
  Sni = 0x01c1,
  Quic = 0x01cc,
  QuicV1 = 0x01cd,
  Ws = 0x01dd,
  Wss = 0x01de,
  Memory = 0x0309,
};

// The protocol's name in text form ("ip4", "quic-v1").
[[nodiscard]] std::string_view protocol_name(Protocol protocol) noexcept;

// One decoded component: the protocol and its value in binary form (empty for protocols
// without a value).
struct Component {
  Protocol protocol;
  core::Bytes value;

  // The value's canonical text ("127.0.0.1", "4001", the peer id's base58btc); empty when the
  // protocol has no value.
  [[nodiscard]] std::string value_text() const;
  // The value of a /p2p component as a peer id.
  [[nodiscard]] std::optional<PeerId> peer_id() const;
  // The port of /tcp and /udp, the number of /memory.
  [[nodiscard]] std::optional<std::uint64_t> number() const;

  friend bool operator==(const Component&, const Component&) = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;  // the empty address ("/")

  // Text form: "/proto/value/...". "/ipfs/" is read as "/p2p/"; one trailing "/" is allowed.
  [[nodiscard]] static Expected<Multiaddr> parse(std::string_view text);
  // The same into an existing address, whose storage is reused (for loops over many texts); on
  // failure `out` is the empty address.
  [[nodiscard]] static Expected<void> parse_into(std::string_view text, Multiaddr& out);
  // Binary form; every component must be known and well-formed.
  [[nodiscard]] static Expected<Multiaddr> from_bytes(core::ByteView bytes);
  [[nodiscard]] static Multiaddr from_components(std::span<const Component> components);

  [[nodiscard]] const core::Bytes& bytes() const noexcept { return bytes_; }
  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
  // Canonical text: IPv6 per RFC 5952, peer ids in base58btc, "/" for the empty address.
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::vector<Component> components() const;
  // Each component's protocol and binary value in order, without copying them out.
  void for_each_component(const std::function<void(Protocol, core::ByteView)>& visit) const;

  // This address followed by `tail`'s components.
  [[nodiscard]] Multiaddr encapsulate(const Multiaddr& tail) const;
  [[nodiscard]] Multiaddr with(const Component& component) const;
  [[nodiscard]] Multiaddr with_peer_id(const PeerId& peer) const;

  [[nodiscard]] bool contains(Protocol protocol) const;
  // Index (in components()) of the last component of that protocol.
  [[nodiscard]] std::optional<std::size_t> last_index_of(Protocol protocol) const;
  // The peer id of the last /p2p component.
  [[nodiscard]] std::optional<PeerId> last_peer_id() const;
  // The peer id of a final /p2p component: the peer the address reaches. Differs from
  // last_peer_id for <relay>/p2p/R/p2p-circuit, which names its relay but no destination.
  [[nodiscard]] std::optional<PeerId> trailing_peer_id() const;
  // This address without a final /p2p component (unchanged when it does not end in one).
  [[nodiscard]] Multiaddr without_trailing_peer_id() const;

  friend auto operator<=>(const Multiaddr&, const Multiaddr&) = default;

 private:
  explicit Multiaddr(core::Bytes bytes) : bytes_(std::move(bytes)) {}
  core::Bytes bytes_;
};

// Appends one component in binary form.
void append_component(core::Bytes& out, const Component& component);

}  // namespace halvo::address

template <>
struct std::hash<halvo::address::Multiaddr> {
  std::size_t operator()(const halvo::address::Multiaddr& addr) const noexcept {
    return std::hash<std::string_view>{}(halvo::core::as_text(addr.bytes()));
  }
};
